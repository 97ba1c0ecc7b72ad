/*
 * Converts between the 8-byte wire header and its fields. Parse checks the length field before the
 * checksum, so the sum covers exactly the bytes that field names, and Put sums header and payload
 * over the same kind of pseudo-header.
 */
#include "inet/udp_header.h"

#include "inet/checksum.h"
#include "inet/ip4_header.h"
#include "inet/records/wire.h"

namespace inet {

platform::Result<UDPHeader> UDPHeader::Parse(std::span<const uint8_t> message, IPAddr src, IPAddr dst) {
    if (message.size() < Size) return platform::Fail(errTruncated);
    const uint8_t* p = message.data();
    uint16_t length = Get16(p + 4);
    if (length < Size) return platform::Fail(errBadHeader);
    if (length > message.size()) return platform::Fail(errTruncated);
    if (Get16(p + 6) != 0 && !ChecksumOK(message.first(length), pseudoSum(src, dst, protoUDP, length)))
        return platform::Fail(errBadChecksum);
    return UDPHeader{Get16(p), Get16(p + 2), length};
}

void UDPHeader::Put(std::span<uint8_t, Size> out, IPAddr src, IPAddr dst,
                    std::span<const uint8_t> payload) const {
    uint8_t* p = out.data();
    uint16_t length = uint16_t(Size + payload.size());
    Put16(p, SrcPort);
    Put16(p + 2, DstPort);
    Put16(p + 4, length);
    // The field must be zero while AddWords reads the header.
    Put16(p + 6, 0);
    uint64_t sum = AddWords(out, pseudoSum(src, dst, protoUDP, length));
    // The header is an even 8 bytes, so the payload's words continue the sum in step.
    sum = AddWords(payload, sum);
    uint16_t c = uint16_t(~FoldSum(sum));
    Put16(p + 6, c == 0 ? 0xffff : c);
}

}  // namespace inet
