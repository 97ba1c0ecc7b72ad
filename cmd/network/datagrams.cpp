// The datagram task of a UDP socket: datagrams received go to the client one
// per message; the reader task sends the client's datagrams.
#include <vector>

#include "cmd/network/sockets.h"
#include "platform/task.h"
#include "sdk/network/frames.h"
#include "sdk/zem/channel.h"

namespace network::service {
namespace {

// Tag, IPv4 address, port.
constexpr size_t datagramHeader = 7;

inet::AddrPort destination(std::span<const uint8_t> msg) {
    return {inet::IPAddr(msg[1], msg[2], msg[3], msg[4]), uint16_t(msg[5] << 8 | msg[6])};
}

void sendClientDatagrams(zem::Channel ch, inet::UDPConn& endpoint, std::optional<inet::AddrPort> remote) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto got = zem::ReadMsgWait(ch, buf, {});
        if (!got) {
            (void)endpoint.Close();
            return;
        }
        std::span<const uint8_t> msg(buf.data(), got->bytes);
        if (msg.size() < datagramHeader || msg[0] != FrameData) continue;
        // A socket opened by "dial" talks to its remote only, whatever the
        // message names. Errors of sending are the datagram's loss.
        (void)endpoint.WriteTo(msg.subspan(datagramHeader), remote.value_or(destination(msg)));
    }
}

std::vector<uint8_t> datagramMessage(const inet::Datagram& d) {
    std::vector<uint8_t> msg;
    msg.reserve(datagramHeader + d.Payload.size());
    msg.push_back(FrameData);
    auto a = d.From.Addr.Bytes();
    msg.insert(msg.end(), a.begin(), a.end());
    msg.push_back(uint8_t(d.From.Port >> 8));
    msg.push_back(uint8_t(d.From.Port));
    msg.insert(msg.end(), d.Payload.begin(), d.Payload.end());
    return msg;
}

}  // namespace

void datagrams(zem::OwnedHandle ch, std::shared_ptr<inet::UDPConn> endpoint, std::optional<inet::AddrPort> remote) {
    platform::Task reader([&] { sendClientDatagrams(ch.Get(), *endpoint, remote); });
    for (;;) {
        auto d = endpoint->ReadFrom(platform::Duration(0));
        if (!d) break;  // closed
        if (remote && d->From != *remote) continue;
        // Without waiting: a client that does not keep up loses datagrams,
        // as a full socket buffer would.
        auto w = zem::Write(ch.Get(), datagramMessage(*d));
        if (!w && w.error().Is(zem::ErrPeerClosed)) (void)endpoint->Close();
    }
    reader.Join();
}

}  // namespace network::service
