// ICMP: answering echo requests, matching echo replies to running pings, and
// sending error messages about received packets.
#include "inet/icmp.h"

#include <algorithm>

#include "inet/errors.h"
#include "inet/icmp_message.h"
#include "inet/interface.h"
#include "inet/ip4_header.h"
#include "platform/wait.h"

namespace inet {

void ICMP::Input(IPAddr src, std::span<const uint8_t> message) {
    auto h = ICMPHeader::Parse(message);
    if (!h) return;
    switch (h->Type) {
    case icmpEchoReply: {
        std::shared_ptr<platform::Queue<platform::Time>> waiting;
        {
            std::lock_guard lock(mu_);
            auto it = echo_.find(h->Rest);
            if (it == echo_.end()) return;
            waiting = std::move(it->second);
            echo_.erase(it);
        }
        // The one slot receives only this value, so this never waits. Only
        // the key matters, not who answered.
        waiting->TryPush(runtime_.now());
        break;
    }
    case icmpEchoRequest: {
        std::vector<uint8_t> reply(message.begin(), message.end());
        ICMPHeader{icmpEchoReply, h->Code, h->Rest}.Put(reply);
        // Sent from input itself: when the requester's address is not
        // known the reply waits for it in the neighbour's entry, so a flood
        // of requests costs no task each.
        (void)iface_.SendIP(src, protoICMP, reply);
        break;
    }
    default:
        break;  // unreachable, time exceeded, redirects: not interpreted
    }
}

platform::Result<std::chrono::nanoseconds> ICMP::Ping(IPAddr dst, uint16_t id, uint16_t seq, size_t size,
                                                       std::chrono::nanoseconds timeout) {
    std::vector<uint8_t> request(ICMPHeader::Size + size);
    for (size_t i = 0; i < size; i++) request[ICMPHeader::Size + i] = uint8_t(i);
    uint32_t key = ICMPHeader::EchoKey(id, seq);
    ICMPHeader{icmpEchoRequest, 0, key}.Put(request);

    auto arrival = std::make_shared<platform::Queue<platform::Time>>(1);
    {
        std::lock_guard lock(mu_);
        echo_.insert_or_assign(key, arrival);
    }
    struct Unregister {
        ICMP* s;
        uint32_t key;
        ~Unregister() {
            std::lock_guard lock(s->mu_);
            s->echo_.erase(key);
        }
    } unregister{this, key};

    platform::Time started = runtime_.now();
    TRY(iface_.SendIP(dst, protoICMP, request));
    // Taken after the send returned: time spent resolving the next hop is
    // not part of the round trip.
    platform::Time sent = runtime_.now();
    if (platform::WaitAny({*arrival, platform::Deadline::In(timeout)}) == 0) {
        if (auto at = arrival->TryPop()) {
            // A near peer's reply can be taken in by the receive task before
            // the send call has returned; the round trip then lies within the
            // send call and is measured from its start, never negative.
            platform::Time from = *at < sent ? started : sent;
            return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(*at - from));
        }
    }
    return platform::Fail(ErrTimeout);
}

void ICMP::SendError(IPAddr dst, uint8_t type, uint8_t code, std::span<const uint8_t> packet) {
    if (packet.empty()) return;
    {
        std::lock_guard lock(errorsMu_);
        if (!errors_.Take(runtime_.now())) return;
    }
    // The offending packet's header and the first 8 bytes after it.
    size_t quote = std::min(packet.size(), size_t(packet[0] & 0x0f) * 4 + 8);
    std::vector<uint8_t> message(ICMPHeader::Size + quote);
    std::copy_n(packet.begin(), quote, message.begin() + ICMPHeader::Size);
    ICMPHeader{type, code, 0}.Put(message);
    (void)iface_.SendIP(dst, protoICMP, message);
}

}  // namespace inet
