#include "platform/json.h"
#include "sdk/zem/channel.h"
#include "cmd/network/service.h"

namespace network::service {

void tell(Service& s) {
    if (s.Status == zem::noHandle) return;
    Status report;
    report.Interfaces.reserve(s.Ifs.size());
    for (const auto& i : s.Ifs) {
        std::lock_guard lock(i->Mu);
        report.Interfaces.push_back(i->St);
    }
    // Never waits: a full channel drops this report, and the next replaces it.
    (void)zem::Write(s.Status, platform::json::Marshal(ToCompositor{.Status = std::move(report)}));
}

}  // namespace network::service
