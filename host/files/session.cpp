/*
 * Answers one client's file requests. Handle picks a method by the request's Op, and the outcome
 * travels back in the Reply. Requests with a path go through place, which checks the folder and
 * the client's permission and leaves the rest of the path to that folder's ConfinedRoot. open
 * files a descriptor under a handle number, and later requests find it again through fileOf.
 * Replies that carry bytes view data_, which the next such request overwrites. A system image
 * passes through transfer_ in the order begin, write, end.
 */
#include "host/files/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "host/files/service.h"
#include "host/files/status.h"
#include "sdk/files/posix_error.h"
#include "sdk/files/users.h"

namespace host::files {
namespace {

using ::files::Errno;
using ::files::Reply;
using ::files::Request;

Reply status(uint32_t s) {
    Reply r;
    r.Status = s;
    return r;
}

// Turns an error into a reply by way of its POSIX error, so the EACCES and EBADF made in place and
// fileOf reach the client as ErrPermission and ErrBadHandle.
Reply failed(const platform::Error& err) { return status(StatusFor(err)); }

Reply answer(const platform::Status& s) { return s ? status(::files::OK) : failed(s.error()); }

::files::Info infoOf(const struct stat& st) {
    // MTime is in nanoseconds: 2 s and 5 ns give 2000000005. The seconds are widened to 64 bits
    // before the multiplication so that it is not done in a narrower type.
    return ::files::Info{
        .Size = st.st_size,
        .MTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        .Dir = S_ISDIR(st.st_mode),
    };
}

// Text from a client, fit for a log line: quoted, with every byte that is
// not printable ASCII escaped, so that no client can write terminal controls.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, a byte such as 0xe9 is negative, so the range test below needs the
        // unsigned value.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            // A newline becomes \x0a, and a UTF-8 character becomes one escape for each of its
            // bytes.
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool isUserFolder(std::string_view name) {
    return std::find(::files::UserFolders.begin(), ::files::UserFolders.end(), name) != ::files::UserFolders.end();
}

// Folders that a client may use only once it was allowed to.
bool needsPermission(std::string_view prefix) { return isUserFolder(prefix) || prefix == "disks"; }

}  // namespace

Session::Session(Service& service, std::string client, Folders folders)
    : service_(service), client_(std::move(client)), folders_(std::move(folders)) {}

// The session's state has no lock, so one call must end before the next begins. An unknown Op is
// answered with ErrInvalid.
Reply Session::Handle(const Request& req) {
    switch (req.Op) {
    case ::files::OpOpen: return open(req);
    case ::files::OpClose: return close(req);
    case ::files::OpRead: return read(req);
    case ::files::OpWrite: return write(req);
    case ::files::OpStat: return stat(req);
    case ::files::OpFstat: return fstat(req);
    case ::files::OpReadDir: return readDir(req);
    case ::files::OpMkdir: return mkdir(req);
    case ::files::OpRemove: return remove(req);
    case ::files::OpRename: return rename(req);
    case ::files::OpTruncate: return truncate(req);
    case ::files::OpSync: return sync(req);
    case ::files::OpWhoAmI: return whoAmI();
    case ::files::OpRequest: return request(req);
    case ::files::OpSystem:
    case ::files::OpSystemKeep:
    case ::files::OpSystemBegin:
    case ::files::OpSystemWrite:
    case ::files::OpSystemEnd: return system(req);
    default: return status(::files::ErrInvalid);
    }
}

// Splits at the first slash: "data/a/b" gives the folder "data" and the rest "a/b", while "data"
// alone gives an empty rest. The rest views the caller's path and Root belongs to folders_, so a
// Place must outlive neither.
platform::Result<Session::Place> Session::place(std::string_view path) const {
    size_t slash = path.find('/');
    std::string_view prefix = path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    auto it = folders_.find(prefix);
    if (it == folders_.end()) return platform::Fail(Errno(EACCES));
    // A folder that still needs permission fails with the same error as one that does not exist
    // for this client, so the reply does not tell the two apart.
    if (needsPermission(prefix) && !granted_.contains(prefix)) return platform::Fail(Errno(EACCES));
    return Place{it->second.get(), rest};
}

// The descriptor stays owned by open_; callers use it within the request and must not close it.
platform::Result<int> Session::fileOf(uint32_t handle) const {
    auto it = open_.find(handle);
    if (it == open_.end()) return platform::Fail(Errno(EBADF));
    return it->second.Get();
}

Reply Session::open(const Request& req) {
    auto p = place(req.Path);
    if (!p) return failed(p.error());
    // Checked before the root is asked to open anything, so a client at the limit can neither
    // create nor empty a file.
    if (open_.size() >= maxOpen) return status(::files::ErrNoSpace);
    bool write = req.Flags & ::files::FlagWrite;
    bool create = req.Flags & ::files::FlagCreate;
    // Writing opens for reading too, so a handle opened with FlagWrite also serves read requests.
    int flags = write ? O_RDWR : O_RDONLY;
    if (create) flags |= O_CREAT;
    // Exclusive counts only together with create, because O_EXCL without O_CREAT has no defined
    // meaning for ordinary files.
    if (create && (req.Flags & ::files::FlagExclusive)) flags |= O_EXCL;
    // Truncating is writing: a read-only open never empties a file.
    if (write && (req.Flags & ::files::FlagTruncate)) flags |= O_TRUNC;
    auto fd = p->Root->Open(p->Rest, flags, 0600);
    if (!fd) return failed(fd.error());
    while (nextHandle_ == 0 || open_.contains(nextHandle_)) nextHandle_++;
    // The loop above steps over 0 and over handles still in use. After handle 4294967295 the
    // counter wraps to 0, and the next open tries 1. The loop ends because at most maxOpen handles
    // are taken.
    uint32_t h = nextHandle_++;
    open_.emplace(h, std::move(*fd));
    Reply r;
    r.Handle = h;
    return r;
}

Reply Session::close(const Request& req) {
    auto it = open_.find(req.Handle);
    if (it == open_.end()) return status(::files::ErrBadHandle);
    open_.erase(it);
    return status(::files::OK);
}

Reply Session::read(const Request& req) {
    auto fd = fileOf(req.Handle);
    if (!fd) return failed(fd.error());
    // The bound on Count comes before the resize, so a request cannot make data_ grow beyond
    // MaxData.
    if (req.Offset < 0 || req.Count > ::files::MaxData) return status(::files::ErrInvalid);
    data_.resize(req.Count);
    size_t got = 0;
    while (got < req.Count) {
        // pread takes its own position, so requests on one handle do not depend on each other.
        // Reading 100 bytes at offset 50 of a 120-byte file gets 70, then 0 at offset 120, and the
        // reply holds 70 bytes.
        ssize_t n = ::pread(*fd, data_.data() + got, req.Count - got, req.Offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // An error drops what earlier rounds read: the reply has only a status.
        if (n < 0) return status(StatusForErrno(errno));
        if (n == 0) break;  // the end of the file: a short reply says so
        got += static_cast<size_t>(n);
    }
    Reply r;
    r.Data = std::span<const uint8_t>(data_.data(), got);
    return r;
}

Reply Session::write(const Request& req) {
    auto fd = fileOf(req.Handle);
    if (!fd) return failed(fd.error());
    if (req.Offset < 0 || req.Data.size() > ::files::MaxData) return status(::files::ErrInvalid);
    Reply r;
    size_t done = 0;
    while (done < req.Data.size()) {
        ssize_t n = ::pwrite(*fd, req.Data.data() + done, req.Data.size() - done,
                             req.Offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Unlike read, a failed write still reports its progress: the reply carries the error
        // together with the Count of bytes written before it.
        if (n < 0) {
            r.Status = StatusForErrno(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    r.Count = static_cast<uint32_t>(done);
    return r;
}

Reply Session::stat(const Request& req) {
    auto p = place(req.Path);
    if (!p) return failed(p.error());
    auto st = p->Root->Stat(p->Rest);
    if (!st) return failed(st.error());
    Reply r;
    r.Info = infoOf(*st);
    return r;
}

Reply Session::fstat(const Request& req) {
    auto fd = fileOf(req.Handle);
    if (!fd) return failed(fd.error());
    // The word struct is needed, since the member function stat hides the type of that name here.
    struct stat st;
    // The leading :: selects the system call; a plain fstat would name this class's own method.
    if (::fstat(*fd, &st) != 0) return status(StatusForErrno(errno));
    Reply r;
    r.Info = infoOf(st);
    return r;
}

Reply Session::readDir(const Request& req) {
    auto p = place(req.Path);
    if (!p) return failed(p.error());
    auto entries = p->Root->ReadDir(p->Rest);
    if (!entries) return failed(entries.error());
    // The whole listing must fit one reply; a cut one would be a wrong one.
    size_t size = ::files::replyHeaderSize;
    // Each entry counts as its name plus 2 bytes, so "a" and "bc" add 3 + 4 = 7 to the header's
    // size.
    for (const auto& e : *entries) size += 2 + e.Name.size();
    if (size > ::files::maxReply) {
        fmt::print(stderr, "zem-files: {}: the listing of {} does not fit one reply\n", client_, quote(req.Path));
        return status(::files::ErrIO);
    }
    Reply r;
    r.Entries = std::move(*entries);
    return r;
}

Reply Session::mkdir(const Request& req) {
    auto p = place(req.Path);
    if (!p) return failed(p.error());
    return answer(p->Root->Mkdir(p->Rest, 0700));
}

Reply Session::remove(const Request& req) {
    auto p = place(req.Path);
    if (!p) return failed(p.error());
    return answer(p->Root->Remove(p->Rest, req.Flags & ::files::FlagDir));
}

Reply Session::rename(const Request& req) {
    auto from = place(req.Path);
    if (!from) return failed(from.error());
    // Both ends pass the same permission check, and they may lie in different folders, which is
    // why Rename gets the target's root as well.
    auto to = place(req.Path2);
    if (!to) return failed(to.error());
    return answer(from->Root->Rename(from->Rest, *to->Root, to->Rest));
}

Reply Session::truncate(const Request& req) {
    auto fd = fileOf(req.Handle);
    if (!fd) return failed(fd.error());
    if (req.Offset < 0) return status(::files::ErrInvalid);
    // Offset is the new length here. A larger one extends the file with zero bytes.
    if (::ftruncate(*fd, req.Offset) != 0) return status(StatusForErrno(errno));
    return status(::files::OK);
}

Reply Session::sync(const Request& req) {
    auto fd = fileOf(req.Handle);
    if (!fd) return failed(fd.error());
    if (::fsync(*fd) != 0) return status(StatusForErrno(errno));
    return status(::files::OK);
}

Reply Session::whoAmI() {
    const std::string& user = service_.User();
    // The name is copied into data_ because the reply only views its bytes.
    data_.assign(user.begin(), user.end());
    Reply r;
    r.Data = data_;
    return r;
}

// Path names the folder asked for and Path2 is free text from the client. A grant lasts as long as
// this session, and asking again for a granted folder changes nothing unless the answer is now a
// refusal, which leaves the earlier grant in place.
Reply Session::request(const Request& req) {
    std::string_view permission = req.Path;
    if (!needsPermission(permission)) return status(::files::ErrInvalid);
    bool allowed = service_.Answer() == Policy::Allow;
    // The permission is printed unquoted because the check above let through only known folder
    // names; Path2 can hold anything and is quoted.
    fmt::print("zem-files: {} asks for {} ({}): {}\n", client_, permission, quote(req.Path2),
               allowed ? "allowed" : "refused");
    // Without the flush the line could sit in the buffer when stdout is not a terminal.
    std::fflush(stdout);
    if (!allowed) return status(::files::ErrPermission);
    granted_.emplace(permission);
    return status(::files::OK);
}

Reply Session::system(const Request& req) {
    SystemPartition& partition = service_.System();
    if (req.Op == ::files::OpSystem) {
        std::string info = partition.InfoJSON();
        if (info.size() > ::files::MaxData) return status(::files::ErrIO);
        data_.assign(info.begin(), info.end());
        Reply r;
        r.Data = data_;
        return r;
    }
    // Reading the information is open to each client; changing the partition is kept for
    // systemClient.
    if (client_ != systemClient) return status(::files::ErrPermission);
    switch (req.Op) {
    case ::files::OpSystemKeep: return answer(partition.SetKeep(req.Count));
    case ::files::OpSystemBegin: {
        transfer_.reset();  // a transfer that never ended is dropped
        // Begin reuses the general fields: Offset is the version, Count the length, Path the name
        // and Path2 the digest.
        auto t = partition.Begin(req.Offset, req.Count, req.Path, req.Path2);
        if (!t) return failed(t.error());
        transfer_ = std::move(*t);
        return status(::files::OK);
    }
    case ::files::OpSystemWrite:
        if (!transfer_) return status(::files::ErrInvalid);
        return answer(transfer_->Write(req.Offset, req.Data));
    default: {  // OpSystemEnd
        if (!transfer_) return status(::files::ErrInvalid);
        auto done = partition.Finish(*transfer_);
        // The transfer ends whether or not Finish succeeded. After a failure the client has to
        // begin again.
        transfer_.reset();
        return answer(done);
    }
    }
}

}  // namespace host::files
