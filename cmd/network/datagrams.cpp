// The datagram task of a UDP socket: datagrams received go to the client one
// per message; the reader task sends the client's datagrams.
#include <vector>

#include "cmd/network/sockets.h"
#include "platform/task.h"
#include "sdk/network/frames.h"
#include "sdk/zem/channel.h"

namespace network::service {
namespace {

void sendClientDatagrams(zem::Channel ch, inet::UDPConn& endpoint, std::optional<inet::AddrPort> remote) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto got = zem::ReadMsgWait(ch, buf, {});
        if (!got) {
            (void)endpoint.Close();
            return;
        }
        std::span<const uint8_t> msg(buf.data(), got->Bytes);
        auto header = DatagramHeader::Parse(msg);
        if (!header) continue;
        // A socket opened by "dial" talks to its remote only, whatever the
        // message names. Errors of sending are the datagram's loss.
        (void)endpoint.WriteTo(msg.subspan(DatagramHeader::Size),
                               remote.value_or(inet::AddrPort{header->Addr, header->Port}));
    }
}

std::vector<uint8_t> datagramMessage(const inet::Datagram& d) {
    return DatagramHeader{d.From.Addr, d.From.Port}.Message(d.Payload);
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
