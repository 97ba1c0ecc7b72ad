// Byte-order helpers and the errors of header parsing, shared by the wire
// formats of every protocol. Parsing checks a header and returns it or fails;
// emitting writes into a buffer the caller sized and cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/hardware_addr.h"
#include "platform/result.h"

namespace inet {

// Why a received header was refused. The stack drops such packets silently;
// the values exist for tests and for callers that want to know.
extern const platform::Error errTruncated;    // "inet: truncated packet"
extern const platform::Error errBadHeader;    // "inet: malformed header"
extern const platform::Error errBadChecksum;  // "inet: bad checksum"

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The appending forms, for messages built up as they go.
inline void Append16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void Append32(std::vector<uint8_t>& out, uint32_t v) {
    Append16(out, uint16_t(v >> 16));
    Append16(out, uint16_t(v));
}

inline IPAddr GetIP(const uint8_t* p) { return IPAddr::FromUint32(Get32(p)); }
inline void PutIP(uint8_t* p, IPAddr a) { Put32(p, a.Uint32()); }

inline HardwareAddr GetMAC(const uint8_t* p) {
    HardwareAddr a;
    for (size_t i = 0; i < a.Bytes.size(); i++) a.Bytes[i] = p[i];
    return a;
}
inline void PutMAC(uint8_t* p, const HardwareAddr& a) {
    for (size_t i = 0; i < a.Bytes.size(); i++) p[i] = a.Bytes[i];
}

}  // namespace inet
