// A DHCP server scripted for a test, on port 67 of the Linux side of a TAP
// device in a network namespace: it offers and acknowledges one sound lease,
// except where the test has it lie, and keeps every client message it hears
// with the time of the client's clock, so a test can say what the client sent
// and when.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inet/dhcp.h"
#include "inet/records/addr.h"
#include "inet/testing/dhcp_frames.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace interop {

// The lease the server gives when it does not lie: Addr with its prefix,
// the server itself as gateway and name server.
struct SoundLease {
    inet::Prefix Addr;
    inet::IPAddr Server;
    uint32_t Seconds = 120;
};

// Which of the server's answers carry the lie.
enum class LieIn {
    EveryAnswer,  // every offer and acknowledgement
    FirstOffer,   // the offer of the first transaction; later ones are sound
    FirstAck,     // the acknowledgement of the first transaction
};

struct DHCPLie {
    std::function<void(inet::testing::DHCPReply&)> Spoil;  // changes a sound answer
    LieIn In = LieIn::EveryAnswer;
};

// A client message as the server heard it.
struct HeardDHCP {
    platform::Time At;  // on the client's clock
    uint32_t Xid = 0;
    uint8_t Type = 0;                        // option 53, 0 when missing
    std::optional<inet::IPAddr> Requested;  // option 50
};

// Sets an option of an answer, in place of any copy it has.
void SetOption(inet::testing::DHCPReply& r, uint8_t code, std::vector<uint8_t> value);

class LyingDHCPServer {
public:
    // Serves on the interface `ifname` of the namespace `netns`; listening
    // when this returns. `clock` is the client's, for the times heard.
    static platform::Result<std::unique_ptr<LyingDHCPServer>> Start(const std::string& netns,
                                                                    const std::string& ifname, SoundLease lease,
                                                                    DHCPLie lie,
                                                                    std::shared_ptr<inet::DHCPClock> clock);
    ~LyingDHCPServer();

    // Every client message heard so far, in order.
    std::vector<HeardDHCP> Heard() const;

private:
    LyingDHCPServer(SoundLease lease, DHCPLie lie, std::shared_ptr<inet::DHCPClock> clock)
        : lease_(lease), lie_(std::move(lie)), clock_(std::move(clock)) {}
    void serve();
    void answer(std::span<const uint8_t> message);
    inet::testing::DHCPReply soundReply(uint8_t type, uint32_t xid, const inet::HardwareAddr& client) const;
    bool lies(uint8_t type, uint32_t xid) const;

    const SoundLease lease_;
    const DHCPLie lie_;
    const std::shared_ptr<inet::DHCPClock> clock_;
    platform::Fd socket_, stop_;
    mutable std::mutex mu_;
    std::vector<HeardDHCP> heard_;        // guarded by mu_
    std::optional<uint32_t> firstXid_;  // only the serving thread uses it
    std::thread thread_;                // last: it uses the members above
};

}  // namespace interop
