/*
 * Builds the folder tree that clients are served from and answers their requests. Open makes the
 * root and one user's folders and keeps the shared ones in a map, which FoldersOf copies for a
 * client and completes with that client's own data folder. ServeConnections reads clients from one
 * channel and starts a task for each, which runs Serve: it reads a request, passes it to a Session
 * and writes one reply, until the channel closes or fails.
 */
#include "host/files/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "host/files/session.h"
#include "sdk/files/posix_error.h"
#include "sdk/files/protocol.h"
#include "sdk/files/users.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/error.h"

namespace host::files {
namespace {

using ::files::Errno;

// Makes `path` and the folders above it, like mkdir -p.
platform::Status makeRoot(const std::string& path) {
    std::string at;
    size_t i = 0;
    while (i < path.size()) {
        // Each turn takes in one more component: "/var/x" gives "/var", then "/var/x". Starting
        // the search at i + 1 steps over the slash the last turn stopped at.
        size_t j = path.find('/', i + 1);
        if (j == std::string::npos) j = path.size();
        at = path.substr(0, j);
        i = j;
        if (at.empty() || at == "/") continue;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return platform::Fail(Errno(errno).Wrap(at));
    }
    return platform::Ok();
}

}  // namespace

std::string DefaultUser() {
    std::array<char, 4096> buf;
    passwd pw;
    passwd* found = nullptr;
    // A user without an entry also returns 0, with found left null, so both are checked. The name
    // points into buf and is copied into the returned string.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        ::files::ValidUsername(found->pw_name)) {
        return found->pw_name;
    }
    return "user";
}

std::shared_ptr<const ConfinedRoot> Service::confine(Fd dir) const {
    if (resolver_) return std::make_shared<const ConfinedRoot>(std::move(dir), *resolver_);
    return std::make_shared<const ConfinedRoot>(std::move(dir));
}

platform::Result<std::unique_ptr<Service>> Service::Open(ServiceOptions options) {
    std::unique_ptr<Service> s(new Service());
    s->user_ = options.User.empty() ? DefaultUser() : options.User;
    // The name becomes a folder below "users", so it is checked before anything is made.
    if (!::files::ValidUsername(s->user_)) return platform::Fail(Errno(EINVAL).Wrap("user name"));
    s->answer_ = options.Answer;
    s->resolver_ = options.Resolver;

    TRY(makeRoot(options.Root));
    int root = ::open(options.Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return platform::Fail(Errno(errno).Wrap(options.Root));
    s->root_.Reset(root);

    Fd users = TRY(EnsureDir(root, "users", 0700));
    Fd home = TRY(EnsureDir(users.Get(), s->user_, 0700));
    s->data_ = TRY(EnsureDir(home.Get(), "data", 0700));
    for (std::string_view folder : ::files::UserFolders) {
        s->shared_.emplace(folder, s->confine(TRY(EnsureDir(home.Get(), folder, 0700))));
    }
    s->shared_.emplace("library", s->confine(TRY(EnsureDir(home.Get(), "library", 0700))));
    s->shared_.emplace("disks", s->confine(TRY(EnsureDir(home.Get(), "disks", 0700))));
    s->system_ = TRY(SystemPartition::Open(TRY(EnsureDir(root, "system", 0700))));
    return s;
}

Service::~Service() { sessions_.clear(); }

platform::Result<std::map<std::string, std::shared_ptr<const ConfinedRoot>, std::less<>>> Service::FoldersOf(
    std::string_view client) {
    if (!::files::ValidUsername(client)) return platform::Fail(Errno(EINVAL));
    // Copies the map but not the folders: clients share the same ConfinedRoot objects, and only
    // "data" is made anew for each call.
    auto folders = shared_;
    folders.emplace("data", confine(TRY(EnsureDir(data_.Get(), client, 0700))));
    return folders;
}

void Service::Serve(zem::Channel ch, std::string_view client) {
    auto folders = FoldersOf(client);
    if (!folders) {
        fmt::print(stderr, "zem-files: cannot serve a client called {:?}: {}\n", std::string(client),
                   folders.error());
        return;
    }
    Session session(*this, std::string(client), std::move(*folders));
    std::vector<uint8_t> in(::files::maxRequest);
    std::vector<uint8_t> out;
    for (;;) {
        ::files::Reply reply;
        auto n = zem::ReadWait(ch, in);
        if (n) {
            auto req = ::files::UnmarshalRequest(std::span<const uint8_t>(in.data(), *n));
            reply = req ? session.Handle(*req) : ::files::Reply{.Status = ::files::ErrInvalid};
        } else if (n.error().Is(zem::ErrBufferTooSmall)) {
            // Too large for any request, or with handles attached: taken off
            // the channel, and answered so the replies stay in step.
            reply.Status = ::files::ErrInvalid;
        } else {
            return;  // the client went away
        }
        // A reply that cannot be encoded or is too long is replaced by a plain error, so the
        // request still gets its one answer.
        if (!::files::MarshalReplyInto(reply, out) || out.size() > ::files::maxReply) {
            (void)::files::MarshalReplyInto(::files::Reply{.Status = ::files::ErrIO}, out);
        }
        if (!zem::WriteMsgWait(ch, out, {})) return;
    }
}

void Service::ServeConnections(zem::Channel connections) {
    std::vector<uint8_t> buf(256);
    for (;;) {
        zem::Handle attached[1] = {zem::noHandle};
        auto got = zem::ReadMsgWait(connections, buf, attached);
        if (!got) {
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;  // dropped, handles closed
            return;
        }
        // Owned from here on, so the channel of a refused connection is closed when the loop goes
        // on.
        zem::OwnedHandle ch(got->Handles > 0 ? attached[0] : zem::noHandle);
        std::string name(reinterpret_cast<const char*>(buf.data()), got->Bytes);
        if (!ch || !::files::ValidUsername(name)) {
            fmt::print(stderr, "zem-files: refused a connection for {:?}\n", name);
            continue;
        }
        // Ended clients are dropped when the next one comes, which keeps the list from growing
        // with each connection. The task below holds a reference to its entry, which a std::list
        // leaves in place as others come and go.
        std::erase_if(sessions_, [](const Running& r) { return r.Done.load(); });
        Running& r = sessions_.emplace_back();
        r.Task = platform::Task([this, &r, name, ch = std::move(ch)]() mutable {
            Serve(ch.Get(), name);
            ch.Reset();
            // Set last: once it is true, the thread in ServeConnections may destroy this entry.
            r.Done = true;
        });
    }
}

}  // namespace host::files
