// Network hooks over the host's own sockets, for this package's tests: a
// resolver from a fixed table of names and an opener that connects with
// Linux TCP and hands over the TCP socket, or one end of a non-blocking
// socketpair joined to the TCP socket by two pump tasks (the shape of a hook
// whose streams are not sockets of the host), or a stream object over the
// TCP socket that reads at most 1,000 bytes at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/hooks.h"
#include "platform/task.h"

namespace platform::http::testing {

class LoopbackHooks {
public:
    enum class Kind { TCP, Socketpair, Object };
    LoopbackHooks(std::map<std::string, std::vector<IPv4>> names, Kind kind = Kind::TCP);
    // Ends the pumps (their streams are shut down) and joins them.
    ~LoopbackHooks();

    // The hooks; they use this object, which must outlive their use.
    std::shared_ptr<const Hooks> Get() const { return hooks_; }
    // Names looked up and addresses dialled ("127.0.0.2:8080"), in order.
    std::vector<std::string> Lookups() const;
    std::vector<std::string> Dials() const;

private:
    Result<std::vector<IPv4>> resolve(const std::string& host);
    Result<Fd> open(IPv4 address, uint16_t port);
    Result<Fd> dial(IPv4 address, uint16_t port);

    std::map<std::string, std::vector<IPv4>> names_;
    Kind kind_;
    std::shared_ptr<const Hooks> hooks_;
    mutable std::mutex mu_;
    std::vector<std::string> lookups_, dials_;
    std::vector<Fd> pumped_;  // sockets the pumps use: shut down at the end, closed after the pumps
    std::vector<Task> pumps_;
};

}  // namespace platform::http::testing
