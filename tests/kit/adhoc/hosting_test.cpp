// Hosting a session inside the game and joining one: the server address the
// own client uses, the announcement of the hosted server (heard from a second
// network namespace), the recent servers and the shutdown of ad hoc play.

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "adhoc_test_support.h"
#include "kit/adhoc/adhoc_hosting.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/client.h"
#include "kit/adhoc/discovery.h"
#include "kit/settings/settings.h"
#include "netns_support.h"

namespace {

using namespace adhoc_test;
using halvard::adhoc::Client;
using halvard::adhoc::Discovery;

// Hosting, clients and discovery move on in the background, so the tests poll for a state up to a
// limit instead of sleeping for a fixed time.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts lines that contain the text, not occurrences within a line. The lines belong to the whole
// process, so a count includes what earlier steps logged, and a check for 1 after a repeated call
// shows that the repeat added nothing.
std::size_t ring_count(const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : Client::recent_lines()) count += line.find(text) != std::string::npos;
    return count;
}

TEST(AdhocHosting, NotHostingUsesTheConfiguredServer) {
    halvard::settings::current().server = "";
    EXPECT_EQ(halvard::adhoc_server_address(), "");
    halvard::settings::current().server = "example:1";
    EXPECT_EQ(halvard::adhoc_server_address(), "example:1");
    EXPECT_FALSE(halvard::adhoc_hosting());
    EXPECT_FALSE(halvard::adhoc_host_status().running);
    EXPECT_EQ(halvard::adhoc_host_error(), "");
}

TEST(AdhocHosting, JoiningKeepsTheRecentServersInOrder) {
    halvard::settings::Settings& settings = halvard::settings::current();
    settings.recent = {"A", "B", "C", "D", "E"};
    settings.adhoc = false;
    halvard::adhoc_join("");
    // An empty address is ignored: the list, the server and the ad hoc switch stay as they were.
    EXPECT_EQ(settings.recent.size(), 5u);
    EXPECT_FALSE(settings.adhoc);
    halvard::adhoc_join("C");
    // A known server moves to the front and is not listed twice, so the list keeps its five
    // entries.
    EXPECT_EQ(settings.recent, (std::vector<std::string>{"C", "A", "B", "D", "E"}));
    EXPECT_EQ(settings.server, "C");
    EXPECT_TRUE(settings.adhoc);
    halvard::adhoc_join("F");
    // A new server makes six, one more than the list holds, so the last one, E, drops off.
    EXPECT_EQ(settings.recent, (std::vector<std::string>{"F", "C", "A", "B", "D"}));
    EXPECT_EQ(ring_count("[adhoc] joining the session at F"), 1u);
}

// Only under the CTest entry that forces network.server.
TEST(AdhocHostingEnv, AForcedServerStays) {
    halvard::settings::Settings& settings = halvard::settings::current();
    const std::string forced = settings.server;
    ASSERT_FALSE(forced.empty());
    settings.recent.clear();
    halvard::adhoc_join("other:27400");
    // The forced server wins over the joined one, but the join is still recorded in the recent
    // list and logged with the address that was asked for.
    EXPECT_EQ(settings.server, forced);
    EXPECT_EQ(settings.recent, std::vector<std::string>{"other:27400"});
    EXPECT_EQ(ring_count("[adhoc] joining the session at other:27400"), 1u);
}

TEST(AdhocHostingNetns, AHostedSessionIsPlayedThroughAndAnnounced) {
    NamespacePair pair("skelda-host", 79);
    REQUIRE_NAMESPACES(pair);
    halvard::settings::Settings& settings = halvard::settings::current();
    settings.adhoc = false;
    settings.server = "";
    settings.nickname = "Hosty";
    halvard::adhoc_state().ctl_initialized = true;

    // A failed start keeps the reason, leaves ad hoc play off and announces nothing.
    ASSERT_TRUE(in_namespace(pair.a(), [&] {
        // Ports belong to a network namespace, so the blocking socket must be opened in the same
        // one as the host; from the other side it would not be in the way.
        const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(27500);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        settings.host_port = 27500;
        EXPECT_FALSE(halvard::adhoc_host_start());
        close(taken);
        const uint64_t passes = Discovery::get().passes();
        // Waits for at least two more passes, so that one has run in full after the failed start
        // before the announcing flag is read.
        EXPECT_TRUE(eventually([&] { return Discovery::get().passes() > passes + 1; }));
        EXPECT_FALSE(Discovery::get().status().announcing);
    }));
    EXPECT_EQ(halvard::adhoc_host_error(), "TCP port 27500 is in use by another program");
    EXPECT_FALSE(settings.adhoc);

    std::unique_ptr<Client> second;
    ASSERT_TRUE(in_namespace(pair.a(), [&] {
        settings.host_port = 27400;
        EXPECT_TRUE(halvard::adhoc_host_start());
        // Starting again while hosting succeeds without a second start, as the single "hosting a
        // session" line below confirms.
        EXPECT_TRUE(halvard::adhoc_host_start());
        second = std::make_unique<Client>();
    }));
    EXPECT_EQ(halvard::adhoc_host_error(), "");
    EXPECT_EQ(ring_count("[adhoc] hosting a session"), 1u);
    EXPECT_TRUE(settings.adhoc);
    EXPECT_EQ(halvard::adhoc_server_address(), "127.0.0.1:27400");
    EXPECT_TRUE(eventually([] { return Client::get().server_state() == 2; }));
    second->start(halvard::adhoc::Identity{"127.0.0.1:27400", "guest", mac_ending(0x77), kProduct});
    EXPECT_TRUE(eventually([&] { return second->server_state() == 2; }));

    std::unique_ptr<Discovery> listener;
    ASSERT_TRUE(in_namespace(pair.b(), [&] {
        listener = std::make_unique<Discovery>();
        listener->start_listening();
    }));
    EXPECT_TRUE(eventually(
        [&] {
            const auto hosts = listener->hosts();
            // An announcement sent before the second client was in can still show one player, so
            // this polls until it shows two. The emptiness check must come first, as `hosts[0]`
            // needs an entry.
            return !hosts.empty() && hosts[0].players == 2 && hosts[0].name == "Hosty";
        },
        8000ms));
    listener->shutdown();
    second->shutdown();

    halvard::adhoc_host_stop();
    EXPECT_EQ(ring_count("[adhoc] stopped hosting"), 1u);
    EXPECT_FALSE(halvard::adhoc_hosting());
    // Hosting never wrote to `settings.server`, so the address falls back to the empty string set
    // at the start.
    EXPECT_EQ(halvard::adhoc_server_address(), "");
    halvard::adhoc_host_stop();
    EXPECT_EQ(ring_count("[adhoc] stopped hosting"), 1u);

    ASSERT_TRUE(in_namespace(pair.a(), [&] {
        settings.host_port = 27312;
        EXPECT_TRUE(halvard::adhoc_host_start());
    }));
    // The default port 27312 is left out of the address, while 27400 above was spelled out.
    EXPECT_EQ(halvard::adhoc_server_address(), "127.0.0.1");
    // Joining elsewhere ends hosting without the stop line.
    halvard::adhoc_join("10.79.0.2");
    EXPECT_FALSE(halvard::adhoc_hosting());
    EXPECT_EQ(ring_count("[adhoc] stopped hosting"), 1u);

    ASSERT_TRUE(in_namespace(pair.a(), [&] { EXPECT_TRUE(halvard::adhoc_host_start()); }));
    const auto start = std::chrono::steady_clock::now();
    // Shuts down while a session is still hosted, so this has to end the hosting too. The second
    // call finds nothing left to do, and both together must stay under the limit.
    halvard::adhoc_shutdown();
    halvard::adhoc_shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(halvard::adhoc_hosting());
}

}  // namespace

int main(int argc, char** argv) {
    // Each process keeps its settings in a folder of its own.
    char folder[] = "/tmp/skelda-hosting-XXXXXX";
    // Set before any test runs, so the settings are already pointed at the new folder when a test
    // first asks for them.
    if (mkdtemp(folder) != nullptr) setenv("SKELDA_DATA_DIR", folder, 1);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot replace the test
    // result that is returned.
    std::filesystem::remove_all(folder, ignored);
    return result;
}
