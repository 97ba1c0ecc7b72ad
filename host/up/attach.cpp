/*
 * Gives other processes channels into a running system over a Unix seqpacket socket. The client's
 * Attach connects, sends one message and waits for one reply; on the serving side the listener
 * calls attach, which gets a channel from one of the services or makes a pair and passes one end,
 * with the manifest, to the network service. A reply with a descriptor means success, and one
 * without carries the reason for refusal. Channel handles travel as plain file descriptors.
 */
#include "host/up/attach.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "host/socket/unix_listener.h"
#include "sdk/zem/channel.h"

namespace host::up {
namespace {

// A manifest is small; a larger message is refused whole.
constexpr size_t maxManifest = 4096;

platform::Error sysError(const std::string& what) {
    return platform::Error::New(fmt::format("up: {}: {}", what, std::strerror(errno)));
}

// Sends a reply with at most one descriptor attached.
void reply(int client, std::string_view text, int fd) {
    msghdr msg{};
    iovec iov{const_cast<char*>(text.data()), text.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // With fd at -1 no control data is set, and that absence is what Attach takes as a refusal.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    (void)::sendmsg(client, &msg, MSG_NOSIGNAL);
}

}  // namespace

// With XDG_RUNTIME_DIR at /run/user/1000 this gives /run/user/1000/zem/up.sock; unset or empty,
// user 1000 gets /tmp/zem-1000/up.sock.
std::string AttachPoint::DefaultPath() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return fmt::format("{}/zem/up.sock", run);
    return fmt::format("/tmp/zem-{}/up.sock", ::getuid());
}

platform::Result<std::unique_ptr<AttachPoint>> AttachPoint::Listen(const std::string& path, zem::Channel connections,
                                                                   Services services) {
    std::unique_ptr<AttachPoint> a(new AttachPoint());
    a->connections_ = connections;
    a->services_ = std::move(services);
    auto folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An error from create_directories is not looked at, because chmod fails too when the folder
    // is missing. The mode is also set on a folder that already existed.
    if (::chmod(folder.c_str(), 0700) != 0) return platform::Fail(sysError(folder.string()));
    // The callback keeps a raw pointer; it stays valid when the unique_ptr is moved to the caller,
    // since the object itself does not move.
    a->listener_ = TRY(UnixListener::Listen(
        path, SOCK_SEQPACKET, "up",
        fmt::format("up: a running system answers at {}: stop it first, or give this one another --attach path", path),
        [raw = a.get()](int client, int) { raw->attach(client); }));
    return a;
}

// One client: its manifest in, a channel to the network service out.
void AttachPoint::attach(int client) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;  // a client that says nothing is dropped
    // The extra byte exposes oversized messages: recv cuts a 5000-byte one to 4097, which is over
    // the limit, whereas a 4096-byte buffer would make it look acceptable.
    std::string manifest(maxManifest + 1, '\0');
    ssize_t n = ::recv(client, manifest.data(), manifest.size(), 0);
    if (n <= 0 || static_cast<size_t>(n) > maxManifest) {
        reply(client, "manifest missing or too large", -1);
        return;
    }
    manifest.resize(static_cast<size_t>(n));
    // The window and launcher requests must match whole; an apps request is a prefix whose
    // remainder goes to the service. Other text is taken as a manifest.
    if (manifest == windowRequest || manifest == launcherRequest || manifest.starts_with(appsRequestPrefix)) {
        const bool window = manifest == windowRequest, launcher = manifest == launcherRequest;
        const bool offered = window ? bool(services_.Windows) : launcher ? bool(services_.Launcher) : bool(services_.Apps);
        if (!offered) {
            reply(client, window ? "no compositor" : "no application service", -1);
            return;
        }
        auto channel = window     ? services_.Windows()
                       : launcher ? services_.Launcher()
                                  : services_.Apps(std::string_view(manifest).substr(appsRequestPrefix.size()));
        if (!channel) {
            reply(client, fmt::format("{}: {}", window ? "compositor" : "application service", channel.error()), -1);
            return;
        }
        reply(client, "ok", static_cast<int>(channel->Get()));  // a copy goes; ours closes here
        return;
    }
    auto ends = zem::NewChannel();
    if (!ends) {
        reply(client, ends.error().Message(), -1);
        return;
    }
    zem::OwnedHandle ours(ends->first), theirs(ends->second);
    zem::Handle service[1] = {theirs.Get()};
    // Ownership of the far end passes only when the write succeeds; on failure both ends close on
    // return.
    if (auto sent = zem::WriteMsg(connections_, manifest, service); !sent) {
        reply(client, fmt::format("network service: {}", sent.error()), -1);
        return;
    }
    theirs.Release();  // the network service's now
    reply(client, "ok", static_cast<int>(ours.Get()));
}

// Connects and hangs up without sending, so the serving attach reads zero bytes and gives up on
// this client.
bool Answers(const std::string& path) {
    auto addr = UnixAddress(path, "up");
    if (!addr) return false;
    platform::Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    return ::connect(sock.Get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0;
}

platform::Result<zem::OwnedHandle> Attach(const std::string& path, std::string_view manifest) {
    sockaddr_un addr = TRY(UnixAddress(path, "up"));
    platform::Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return platform::Fail(sysError(fmt::format("no running system at {}", path)));
    if (::send(sock.Get(), manifest.data(), manifest.size(), MSG_NOSIGNAL) < 0) return platform::Fail(sysError("attach"));
    char text[256];
    iovec iov{text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The flag marks the received descriptor close-on-exec from the start, so a program started
    // meanwhile by another thread does not inherit it.
    ssize_t n = ::recvmsg(sock.Get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return platform::Fail(sysError("attach"));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // A connection closed without a reply also ends here, with n at 0 and an empty reason.
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return platform::Fail(platform::Error::New(fmt::format("up: attach refused: {}", std::string_view(text, n))));
    int fd;
    // Copied bytewise because CMSG_DATA need not be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return zem::OwnedHandle(static_cast<zem::Handle>(fd));
}

}  // namespace host::up
