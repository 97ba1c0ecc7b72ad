// Socket channels: the one-byte tags that begin every message of a TCP
// stream channel, the limits of its flow control, and the header of a UDP
// socket's datagram messages. Shared by the network service and the client
// library: reading checks lengths, writing cannot fail.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/wire.h"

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

// A credit message: the tag and the count.
inline constexpr size_t creditSize = 5;

inline std::array<uint8_t, creditSize> CreditMessage(uint32_t consumed) {
    std::array<uint8_t, creditSize> msg{FrameCredit};
    inet::Put32(&msg[1], consumed);
    return msg;
}

// The count of a credit message; nothing when it is too short.
inline std::optional<uint32_t> CreditCount(std::span<const uint8_t> msg) {
    if (msg.size() < creditSize) return std::nullopt;
    return inet::Get32(&msg[1]);
}

// Every message on a UDP socket's channel is one datagram: FrameData, the
// IPv4 address and port of the other side (its source when the service sends
// it, its destination when the client does), then the payload.
struct DatagramHeader {
    static constexpr size_t Size = 7;

    inet::IPAddr Addr;
    uint16_t Port = 0;

    // The header of a message, whose payload is message[Size, end); nothing
    // when the message is too short or not a datagram.
    static std::optional<DatagramHeader> Parse(std::span<const uint8_t> message) {
        if (message.size() < Size || message[0] != FrameData) return std::nullopt;
        return DatagramHeader{inet::GetIP(&message[1]), inet::Get16(&message[5])};
    }

    // The whole message carrying `payload`.
    std::vector<uint8_t> Message(std::span<const uint8_t> payload) const {
        std::vector<uint8_t> msg(Size + payload.size());
        msg[0] = FrameData;
        inet::PutIP(&msg[1], Addr);
        inet::Put16(&msg[5], Port);
        std::copy(payload.begin(), payload.end(), msg.begin() + Size);
        return msg;
    }
};

}  // namespace network
