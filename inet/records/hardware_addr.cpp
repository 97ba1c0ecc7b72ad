/*
 * Formats a hardware address, zero-padding each byte so the text is always 17 characters.
 */
#include "inet/records/hardware_addr.h"

namespace inet {

std::string HardwareAddr::String() const {
    const auto& b = Bytes;
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace inet
