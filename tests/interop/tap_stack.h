// A stack on a TAP device whose Linux side lives in a network namespace the
// test makes: the Linux kernel is the peer, reached with its own tools.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "host/testing/netns.h"
#include "host/wire/tap.h"
#include "inet/inet.h"

namespace interop {

class TapStack {
public:
    // Linux gets linuxCidr (e.g. "10.77.0.1/24"), the stack stackCidr (no
    // address when empty: DHCP will give one). Fails with a reason when TAP
    // or namespaces are missing here.
    static platform::Result<std::unique_ptr<TapStack>> Make(const std::string& linuxCidr,
                                                            const std::string& stackCidr,
                                                            host::wire::Impairment how = {});
    ~TapStack();

    inet::Stack& Stack() { return *stack_; }
    const host::testing::Netns& Linux() { return *ns_; }
    // The TAP interface's name on the Linux side.
    const std::string& LinuxName() const { return tap_->Name(); }

private:
    TapStack() = default;
    void receive();

    std::unique_ptr<host::testing::Netns> ns_;
    std::unique_ptr<host::wire::TapWire> tap_;
    platform::Fd device_, stop_;
    std::shared_ptr<inet::Stack> stack_;
    std::thread receiver_;
};

// Feeds the stack every frame the device receives, as the network service
// does, until `stop` (an eventfd) becomes readable.
void ReceiveFrames(int device, int stop, inet::Stack& stack);

}  // namespace interop
