#include "platform/json.h"
#include "sdk/zem/channel.h"
#include "cmd/network/service.h"

namespace network::service {

void tell(Service& s) {
    if (s.status == zem::NoHandle) return;
    Status report;
    report.Interfaces.reserve(s.ifs.size());
    for (const auto& i : s.ifs) {
        std::lock_guard lock(i->mu);
        report.Interfaces.push_back(i->st);
    }
    // Never waits: a full channel drops this report, and the next replaces it.
    (void)zem::Write(s.status, platform::json::Marshal(ToCompositor{.Status = std::move(report)}));
}

}  // namespace network::service
