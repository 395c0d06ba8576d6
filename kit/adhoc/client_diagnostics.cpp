#include "kit/adhoc/client_diagnostics.h"

namespace halvard::adhoc {

Client& Client::get() {
    static Client client;
    return client;
}

ClientDiagnostics Client::diagnostics() const { return {}; }

}  // namespace halvard::adhoc
