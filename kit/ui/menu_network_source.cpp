/*
 * Fills a table of callables with lambdas that forward to the ad hoc hosting functions, the
 * discovery object and the client, one line for each field of the struct. The table is a single
 * process-wide object handed out by reference, so an entry replaced in it takes effect for later
 * callers too.
 */
#include "kit/ui/menu_network_source.h"

#include "kit/adhoc/adhoc_hosting.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/client.h"

namespace halvard::ui {
namespace {

// Calling an empty std::function throws, so a field added to the struct needs its line here.
NetworkSource library_source() {
    NetworkSource s;
    s.hosting = [] { return adhoc_hosting(); };
    s.host_status = [] { return adhoc_host_status(); };
    s.host_start = [] { return adhoc_host_start(); };
    s.host_stop = [] { adhoc_host_stop(); };
    s.host_error = [] { return adhoc_host_error(); };
    s.join = [](const std::string& address) { adhoc_join(address); };
    s.apply_settings = [](bool force) { adhoc_apply_settings(force); };
    s.local_addresses = [] { return adhoc::local_addresses(); };
    s.start_listening = [] { adhoc::Discovery::get().start_listening(); };
    s.query = [](const std::vector<std::string>& addresses) { adhoc::Discovery::get().query(addresses); };
    s.hosts = [] { return adhoc::Discovery::get().hosts(); };
    s.discovery_status = [] { return adhoc::Discovery::get().status(); };
    s.diagnostics = [] { return adhoc::Client::get().diagnostics(); };
    s.tracing = [] { return adhoc::Client::tracing(); };
    s.set_tracing = [](bool on) { adhoc::Client::set_tracing(on); };
    s.save_log = [](const std::filesystem::path& folder) { return adhoc::Client::get().save_log(folder); };
    s.reconnect_now = [] { adhoc::Client::get().reconnect_now(); };
    s.disconnect_now = [] { adhoc::Client::get().disconnect_now(); };
    return s;
}

}  // namespace

NetworkSource& network_source() {
    static NetworkSource source = library_source();
    return source;
}

// Assigns into the existing object, so references already obtained stay valid.
void reset_network_source() { network_source() = library_source(); }

}  // namespace halvard::ui
