/*
 * Compares the running drop count with the last one told.
 */
#include "cmd/network/drop_report.h"

#include <fmt/format.h>

namespace network::service {

std::optional<std::string> DropReport::Note(uint64_t dropped, platform::MonoTime now) {
    if (dropped == told_) return std::nullopt;
    // told_ keeps its old value here, so growth within the minute is told later.
    if (toldAt_ && now - *toldAt_ < gap) return std::nullopt;
    told_ = dropped;
    toldAt_ = now;
    return fmt::format("network: {}: {} packets dropped: too many neighbours were being resolved at once\n", name_,
                       dropped);
}

}  // namespace network::service
