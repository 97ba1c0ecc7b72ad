/*
 * Turns file system calls into requests on a connection shared by the mount and the files opened
 * through it. Calls that take a name first build the service path and fail locally if it is too
 * long. Open exchanges a path for a handle, and from then on the RemoteFile names the file by that
 * handle alone until Close sets it to 0. Reads and writes are split into chunks, and a transfer
 * that fails midway still reports the bytes already moved.
 */
#include "sdk/files/client.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sdk/files/posix_error.h"

namespace files {

uint32_t Client::OpenFlags(int flags) {
    uint32_t f = 0;
    if (flags & O_CREAT) f |= FlagCreate;
    if (flags & O_EXCL) f |= FlagExclusive;
    if (flags & O_TRUNC) f |= FlagTruncate;
    // The access mode is a field of several bits, not a flag, so it is masked out and compared.
    // O_WRONLY and O_RDWR both become FlagWrite.
    if ((flags & O_ACCMODE) != O_RDONLY) f |= FlagWrite;
    return f;
}

platform::Result<std::string> Client::servicePath(std::string_view name) const {
    std::string path;
    path.reserve(prefix_.size() + 1 + name.size());
    path.append(prefix_).append("/").append(name);
    // The limit covers the prefix and the slash too: prefix "data" and name "a/b" count as 4 + 1 +
    // 3 = 8 bytes.
    if (path.size() > maxPath) return platform::Fail(Errno(ENAMETOOLONG));
    return path;
}

// The permission argument is not sent. The returned file shares ownership of the connection, so it
// may outlive this Client.
platform::Result<std::unique_ptr<File>> Client::Open(std::string_view name, int flags, uint32_t) {
    std::string path = TRY(servicePath(name));
    Answer a = conn_->Call(Request{.Op = OpOpen, .Flags = OpenFlags(flags), .Path = path});
    TRY(a.Err);
    return std::unique_ptr<File>(new RemoteFile(conn_, a.Reply.Handle));
}

platform::Result<struct stat> Client::Stat(std::string_view name) {
    std::string path = TRY(servicePath(name));
    Answer a = conn_->Call(Request{.Op = OpStat, .Path = path});
    TRY(a.Err);
    return StatFromInfo(a.Reply.Info);
}

platform::Status Client::Mkdir(std::string_view name, uint32_t) {
    std::string path = TRY(servicePath(name));
    return conn_->Call(Request{.Op = OpMkdir, .Path = path}).Err;
}

platform::Status Client::Remove(std::string_view name, bool dir) {
    std::string path = TRY(servicePath(name));
    return conn_->Call(Request{.Op = OpRemove, .Flags = dir ? FlagDir : 0, .Path = path}).Err;
}

// Both paths are built before the call, so if either is too long nothing is sent.
platform::Status Client::Rename(std::string_view from, std::string_view to) {
    std::string a = TRY(servicePath(from));
    std::string b = TRY(servicePath(to));
    return conn_->Call(Request{.Op = OpRename, .Path = a, .Path2 = b}).Err;
}

platform::Result<std::vector<std::string>> Client::ReadDir(std::string_view name) {
    std::string path = TRY(servicePath(name));
    Answer a = conn_->Call(Request{.Op = OpReadDir, .Path = path});
    TRY(a.Err);
    std::vector<std::string> names;
    names.reserve(a.Reply.Entries.size());
    for (Entry& e : a.Reply.Entries) names.push_back(std::move(e.Name));
    return names;
}

RemoteFile::~RemoteFile() {
    // After an explicit Close the handle is 0 and no second request goes out. A failure here is
    // dropped, since a destructor has no way to return it.
    if (h_ != 0) (void)Close();
}

platform::Status RemoteFile::checkOpen() const {
    if (h_ == 0) return platform::Fail(Errno(EBADF));
    return platform::Ok();
}

// Fills the buffer chunk by chunk until it is full, a reply falls short or a request fails. An
// empty buffer on an open file gives 0 bytes without a request.
Transfer RemoteFile::Pread(std::span<uint8_t> buf, int64_t offset) {
    Transfer t;
    if (auto open = checkOpen(); !open) return Transfer{0, open};
    while (t.Bytes < buf.size()) {
        size_t want = std::min(buf.size() - t.Bytes, MaxData);
        Request req{.Op = OpRead,
                    .Handle = h_,
                    .Offset = offset + static_cast<int64_t>(t.Bytes),
                    .Count = static_cast<uint32_t>(want)};
        // A reply with more than was asked for fills no more than `want`:
        // bytes past it would land at offsets nobody asked the service about.
        Answer a = conn_->CallInto(req, buf.subspan(t.Bytes, want));
        if (!a.Err) {
            t.Err = a.Err;
            return t;
        }
        // Clamped like the span above, so t.Bytes never passes buf.size() and the next subspan
        // stays in range.
        t.Bytes += std::min(a.DataSize, want);
        if (a.DataSize < want) break;  // the end of the file
    }
    return t;
}

// Unlike in Pread, a short count does not end the transfer: if 6 of 10 bytes are taken, the next
// request sends the other 4 at offset + 6.
Transfer RemoteFile::Pwrite(std::span<const uint8_t> data, int64_t offset) {
    Transfer t;
    if (auto open = checkOpen(); !open) return Transfer{0, open};
    while (t.Bytes < data.size()) {
        std::span<const uint8_t> chunk = data.subspan(t.Bytes, std::min(data.size() - t.Bytes, MaxData));
        Answer a = conn_->Call(Request{.Op = OpWrite,
                                       .Handle = h_,
                                       .Offset = offset + static_cast<int64_t>(t.Bytes),
                                       .Data = chunk});
        // A count beyond the chunk cannot be true, and a success that wrote
        // nothing would repeat forever: both end the write with EIO.
        if (a.Reply.Count > chunk.size()) {
            t.Err = platform::Fail(Errno(EIO));
            return t;
        }
        // Added before the error is looked at, so bytes the service wrote before failing are still
        // reported.
        t.Bytes += a.Reply.Count;
        if (!a.Err) {
            t.Err = a.Err;
            return t;
        }
        if (a.Reply.Count == 0) {
            t.Err = platform::Fail(Errno(EIO));
            return t;
        }
    }
    return t;
}

platform::Result<struct stat> RemoteFile::Stat() {
    TRY(checkOpen());
    Answer a = conn_->Call(Request{.Op = OpFstat, .Handle = h_});
    TRY(a.Err);
    return StatFromInfo(a.Reply.Info);
}

platform::Status RemoteFile::Sync() {
    TRY(checkOpen());
    return conn_->Call(Request{.Op = OpSync, .Handle = h_}).Err;
}

platform::Status RemoteFile::Truncate(int64_t size) {
    TRY(checkOpen());
    // The size travels in the request's Offset field; a negative one is refused before anything is
    // sent.
    if (size < 0) return platform::Fail(Errno(EINVAL));
    return conn_->Call(Request{.Op = OpTruncate, .Handle = h_, .Offset = size}).Err;
}

platform::Status RemoteFile::Close() {
    TRY(checkOpen());
    uint32_t h = h_;
    // Cleared before the call, so even after a failed close a second Close gives EBADF and the
    // destructor sends nothing.
    h_ = 0;  // the handle is gone whatever the service answers
    return conn_->Call(Request{.Op = OpClose, .Handle = h}).Err;
}

struct stat StatFromInfo(const Info& info) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_mode = info.Dir ? 040755 : 0100644;
    st.st_nlink = 1;
    st.st_blksize = 4096;
    st.st_size = info.Size;
    // Floor division keeps the nanoseconds in [0, 1e9) for times before 1970.
    constexpr int64_t second = 1'000'000'000;
    int64_t sec = info.MTime / second;
    int64_t nsec = info.MTime % second;
    // Integer division truncates towards zero: an MTime of -1 gives sec 0 and nsec -1, which
    // becomes sec -1 and nsec 999999999.
    if (nsec < 0) {
        nsec += second;
        sec -= 1;
    }
    timespec t{static_cast<time_t>(sec), static_cast<long>(nsec)};
    st.st_atim = t;
    st.st_mtim = t;
    st.st_ctim = t;
    return st;
}

}  // namespace files
