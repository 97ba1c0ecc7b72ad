// Socket channels: the one-byte tags that begin every message of a TCP
// stream channel, and the limits of its flow control. Shared by the network
// service and the client library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace network {

inline constexpr uint8_t FrameData = 0;    // data bytes follow
inline constexpr uint8_t FrameEOF = 1;     // the sending side closed; nothing follows
inline constexpr uint8_t FrameError = 2;   // the connection failed; the error's text follows
inline constexpr uint8_t FrameCredit = 3;  // a 4-byte big-endian count of bytes consumed

// Data bytes the service may have outstanding towards a client before it
// waits for credit.
inline constexpr int64_t FlowWindow = 262144;
// The most data bytes in one service-to-client data message, and in one
// piece of a client's write.
inline constexpr size_t MaxFrame = 32768;

}  // namespace network
