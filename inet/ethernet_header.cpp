/*
 * Converts between a frame's first 14 bytes and header fields: destination at 0, source at 6, type
 * at 12.
 */
#include "inet/ethernet_header.h"

#include "inet/records/wire.h"

namespace inet {

platform::Result<EthernetHeader> EthernetHeader::Parse(std::span<const uint8_t> frame) {
    // The raw pointer reads below carry no length.
    if (frame.size() < Size) return platform::Fail(errTruncated);
    const uint8_t* p = frame.data();
    return EthernetHeader{GetMAC(p), GetMAC(p + 6), Get16(p + 12)};
}

void EthernetHeader::Put(std::span<uint8_t, Size> out) const {
    uint8_t* p = out.data();
    PutMAC(p, Dst);
    PutMAC(p + 6, Src);
    Put16(p + 12, Type);
}

}  // namespace inet
