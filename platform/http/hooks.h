// The two ways the HTTP client reaches the network: a socket opener and a
// name resolver. The client has no network of its own: whoever gives the
// process its network (the SDK's network package) installs both hooks, and
// until then every request is refused rather than quietly using the host's
// sockets or name service.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace platform::http {

// An IPv4 address, in network order.
struct IPv4 {
    std::array<uint8_t, 4> Bytes{};

    // Dotted text, "192.0.2.1".
    std::string String() const;
    // Reads dotted text (exactly four decimal parts); nothing for any other text.
    static std::optional<IPv4> Parse(std::string_view text);

    friend bool operator==(const IPv4&, const IPv4&) = default;
};

// A connected byte stream that is no descriptor of this process (such as a
// socket of the network service). The client uses it from two tasks at once:
// one reads while the other writes or closes.
class Stream {
public:
    virtual ~Stream() = default;
    // At least one byte, or ErrEOF at the end of the stream, or an error.
    virtual Result<size_t> Read(std::span<uint8_t> into) = 0;
    // Writes all of `bytes`.
    virtual Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
    // Ends the stream; a Read or Write waiting in another task returns.
    virtual Status Close() = 0;
};

// Opens a stream to `address`:`port` and returns it connected, as a file
// descriptor that the client reads, writes and closes. It gives up at
// `deadline`.
using SocketOpener = std::function<Result<Fd>(IPv4 address, uint16_t port, MonoTime deadline)>;
// The same for a stream object: the client copies between it and the socket
// libcurl uses, so the opener needs no descriptor and no copying task of its own.
using StreamOpener = std::function<Result<std::unique_ptr<Stream>>(IPv4 address, uint16_t port, MonoTime deadline)>;
// The IPv4 addresses of a host name, best first; at least one on success.
using Resolver = std::function<Result<std::vector<IPv4>>(const std::string& host, MonoTime deadline)>;

// A resolver and one of the two openers.
struct Hooks {
    SocketOpener OpenSocket;
    StreamOpener OpenStream;  // used when OpenSocket is empty
    Resolver Resolve;

    bool Complete() const { return (OpenSocket || OpenStream) && Resolve; }
};

// Installs the process's hooks, replacing any earlier ones; requests that
// have started keep the hooks they started with. A resolver and an opener
// are needed.
Status InstallHooks(Hooks hooks);
// Removes them: later requests are refused.
void RemoveHooks();
// The hooks installed now, or nullptr.
std::shared_ptr<const Hooks> InstalledHooks();

}  // namespace platform::http
