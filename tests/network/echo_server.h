// An echo server on this host's loopback, which the user-mode network's
// gateway 10.0.2.2 leads to: each TCP connection gets back what it sends,
// and the end of its stream once the sender's has come; each UDP datagram
// goes back to its sender. One thread serves them all.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "platform/fd.h"
#include "platform/result.h"

namespace network::testing {

class EchoServer {
public:
    static platform::Result<std::unique_ptr<EchoServer>> Start();
    // Ends the thread; connections still open are closed.
    ~EchoServer();
    uint16_t Port() const { return port_; }
    uint16_t UDPPort() const { return udpPort_; }

private:
    EchoServer() = default;
    void run();

    platform::Fd listener_;
    platform::Fd datagrams_;
    platform::Fd stop_;  // an eventfd written once to end the thread
    uint16_t port_ = 0, udpPort_ = 0;
    std::jthread loop_;  // last: ends before the descriptors close
};

}  // namespace network::testing
