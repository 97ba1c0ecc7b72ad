#include "cmd/network/service.h"

namespace network::service {

// Status reports to the compositor come with the questions to the user, over
// the same status channel; until then nothing is sent.
void tell(service&) {}

}  // namespace network::service
