/*
 * Keeps system images in a folder, with their list in a JSON file. Begin creates a numbered file
 * in "incoming", Transfer::Write appends to it and feeds the digest, and Finish checks both length
 * and digest before it moves the file to "images" and records it. info_ is the list in memory;
 * under mu_, a change is followed by prune where images may go, then by save. A Transfer borrows
 * the partition's descriptor for "incoming", so it must be destroyed before the partition.
 */
#include "host/files/system_partition.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "host/files/confined_root.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "sdk/files/posix_error.h"

namespace host::files {
namespace {

using ::files::Errno;

constexpr const char* stateFile = "system.json";
constexpr uint32_t mostKept = 16;

// Reads errno, so it must directly follow the call that failed.
platform::Status fromErrno() { return platform::Fail(Errno(errno)); }

platform::Result<std::string> readAll(int dir, const char* name) {
    // O_NOFOLLOW makes the open fail if the name itself is a symbolic link.
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return platform::Fail(Errno(errno));
    Fd f(fd);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::Fail(Errno(errno));
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

platform::Status writeAll(int fd, std::string_view data) {
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fromErrno();
        data.remove_prefix(static_cast<size_t>(n));
    }
    return platform::Ok();
}

// Replaces dir/name as one step: a ".new" file, synced, renamed over it.
platform::Status replace(int dir, const std::string& name, std::string_view data) {
    std::string fresh = name + ".new";
    // O_TRUNC empties a ".new" file left by an earlier replacement that did not get as far as the
    // rename.
    int fd = ::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fromErrno();
    Fd f(fd);
    TRY(writeAll(fd, data));
    // The data must be on disk before the rename; otherwise a crash could leave the real name on a
    // file with missing contents.
    if (::fsync(fd) != 0) return fromErrno();
    if (::renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) return fromErrno();
    return platform::Ok();
}

std::string imageFile(int64_t version) { return fmt::format("{}.img", version); }

bool validName(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Bytes from 0x80 up pass, so UTF-8 names are accepted. The cast keeps them from counting
        // as negative, and so as below 0x20.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool validDigest(std::string_view digest) {
    // A SHA-256 digest is 32 bytes, hence 64 digits. Finish compares digests as text, so only one
    // spelling is accepted.
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

::files::SystemInfo fresh() {
    ::files::SystemInfo info;
    info.Installed = true;
    info.Running = ::files::SystemImage{0, "development", "running"};
    info.Keep = 1;
    // The running system is in the list as well, although no "0.img" is written for it.
    info.Images.push_back(info.Running);
    return info;
}

// Removes every file of a folder (the transfers that never ended).
void clear(int dir) {
    // Opens the folder anew because its entries cannot be read through an O_PATH descriptor.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, so a failure leaves it to be
    // closed here.
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

// Defined here so that the header needs no OpenSSL. Ctx is null if the allocation failed, which
// Begin checks; freeing null does nothing.
struct SystemPartition::Transfer::Hash {
    EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
    ~Hash() { EVP_MD_CTX_free(Ctx); }
};

SystemPartition::SystemPartition(Fd dir, Fd images, Fd incoming) noexcept
    : dir_(std::move(dir)), images_(std::move(images)), incoming_(std::move(incoming)) {}

platform::Result<std::unique_ptr<SystemPartition>> SystemPartition::Open(Fd dir) {
    Fd images = TRY(EnsureDir(dir.Get(), "images", 0700));
    Fd incoming = TRY(EnsureDir(dir.Get(), "incoming", 0700));
    // Transfer numbers start at 0 again with each Open and Begin creates its file with O_EXCL, so
    // a leftover "0.part" would make the first transfer fail.
    clear(incoming.Get());
    std::unique_ptr<SystemPartition> p(new SystemPartition(std::move(dir), std::move(images), std::move(incoming)));
    auto text = readAll(p->dir_.Get(), stateFile);
    if (text) {
        auto info = platform::json::Unmarshal<::files::SystemInfo>(*text);
        // A state file that does not parse makes Open fail; only a missing one is replaced by the
        // starting information.
        if (!info) return platform::Fail(info.error().Wrap("system partition"));
        p->info_ = std::move(*info);
    } else if (::files::IsNotExist(text.error())) {
        p->info_ = fresh();
        // Nothing else can reach the object yet; the lock keeps save's rule that mu_ is held.
        std::lock_guard lock(p->mu_);
        TRY(p->save());
    } else {
        return platform::Fail(text.error().Wrap("system partition"));
    }
    return p;
}

::files::SystemInfo SystemPartition::Info() const {
    std::lock_guard lock(mu_);
    return info_;
}

std::string SystemPartition::InfoJSON() const {
    std::lock_guard lock(mu_);
    return platform::json::Marshal(info_);
}

platform::Status SystemPartition::save() {
    return replace(dir_.Get(), stateFile, platform::json::MarshalIndent(info_));
}

void SystemPartition::prune() {
    // The previous systems are the images older than the running one; the
    // newest `Keep` of them stay.
    std::vector<int64_t> previous;
    for (const auto& img : info_.Images) {
        // Strictly older: the running image and newer ones are not counted against Keep.
        if (img.Version < info_.Running.Version) previous.push_back(img.Version);
    }
    std::sort(previous.begin(), previous.end(), std::greater<>());
    // With version 5 running, images 2, 3, 4, 5 and 6 and Keep 1, previous is 4, 3, 2. The loop
    // starts at index 1 and removes 3 and 2. A negative Keep would count as 0.
    for (size_t i = static_cast<size_t>(std::max<int64_t>(info_.Keep, 0)); i < previous.size(); i++) {
        int64_t v = previous[i];
        ::unlinkat(images_.Get(), imageFile(v).c_str(), 0);
        std::erase_if(info_.Images, [v](const ::files::SystemImage& img) { return img.Version == v; });
    }
}

platform::Status SystemPartition::SetKeep(uint32_t n) {
    if (n > mostKept) return platform::Fail(Errno(EINVAL));
    std::lock_guard lock(mu_);
    // Set before prune, which reads it.
    info_.Keep = n;
    prune();
    return save();
}

platform::Result<std::unique_ptr<SystemPartition::Transfer>> SystemPartition::Begin(int64_t version, uint32_t length,
                                                                                   std::string_view name,
                                                                                   std::string_view digest) {
    if (version < 0 || !validName(name) || !validDigest(digest)) return platform::Fail(Errno(EINVAL));
    std::unique_ptr<Transfer> t(new Transfer());
    {
        std::lock_guard lock(mu_);
        // The running system is on the partition already.
        if (version == info_.Running.Version) return platform::Fail(Errno(EEXIST));
        // The number gives each transfer its own file, so several sessions can send images at the
        // same time.
        t->file_ = fmt::format("{}.part", nextTransfer_++);
    }
    int fd = ::openat(incoming_.Get(), t->file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return platform::Fail(Errno(errno));
    // Set only once the file exists. The destructor takes a value of 0 or more as leave to delete
    // file_, so a failed open above deletes nothing.
    t->incomingDir_ = incoming_.Get();
    t->fd_.Reset(fd);
    t->version_ = version;
    t->name_ = std::string(name);
    t->digest_ = std::string(digest);
    t->length_ = length;
    t->hash_ = std::make_unique<Transfer::Hash>();
    if (t->hash_->Ctx == nullptr || EVP_DigestInit_ex(t->hash_->Ctx, EVP_sha256(), nullptr) != 1) {
        // Returning destroys t, and its destructor removes the file just created.
        return platform::Fail(Errno(EIO));
    }
    return t;
}

platform::Status SystemPartition::Transfer::Write(int64_t offset, std::span<const uint8_t> data) {
    // received_ never exceeds length_, so the subtraction cannot wrap. With length 10 and 6
    // received, 4 bytes at offset 6 fit, while 5 bytes there or a piece at offset 7 are refused.
    if (offset < 0 || static_cast<uint64_t>(offset) != received_ || data.size() > length_ - received_) {
        return platform::Fail(Errno(EINVAL));
    }
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = ::pwrite(fd_.Get(), data.data() + at, data.size() - at, static_cast<off_t>(received_ + at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fromErrno();
        at += static_cast<size_t>(n);
    }
    // Hashed only after the whole piece is written. If a write fails, the digest and received_ are
    // unchanged, and the same piece can be sent again over the same positions.
    if (EVP_DigestUpdate(hash_->Ctx, data.data(), data.size()) != 1) return platform::Fail(Errno(EIO));
    received_ += data.size();
    return platform::Ok();
}

SystemPartition::Transfer::~Transfer() {
    if (!stored_ && incomingDir_ >= 0) ::unlinkat(incomingDir_, file_.c_str(), 0);
}

// Finishing the digest ends its context, so a Transfer can go through here only once; the caller
// drops it afterwards.
platform::Status SystemPartition::Finish(Transfer& t) {
    if (t.received_ != t.length_) return platform::Fail(Errno(EINVAL));
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(t.hash_->Ctx, digest, &size) != 1) return platform::Fail(Errno(EIO));
    if (platform::HexEncode(std::span<const uint8_t>(digest, size)) != t.digest_) {
        return platform::Fail(Errno(EINVAL));
    }
    // The image must be on disk before it gets its final name. The lock is taken only later, so
    // this wait does not hold up other users of the partition.
    if (::fsync(t.fd_.Get()) != 0) return fromErrno();
    t.fd_.Reset();

    std::lock_guard lock(mu_);
    std::string target = imageFile(t.version_);
    // The rename replaces an image already stored under this version in one step.
    if (::renameat(incoming_.Get(), t.file_.c_str(), images_.Get(), target.c_str()) != 0) return fromErrno();
    // The file has left "incoming", so the destructor has nothing to delete, even if save fails
    // below.
    t.stored_ = true;
    // Drops the entry of a replaced image, so that a version is listed once.
    std::erase_if(info_.Images, [&](const ::files::SystemImage& img) { return img.Version == t.version_; });
    info_.Images.push_back(::files::SystemImage{t.version_, t.name_, "ready"});
    std::sort(info_.Images.begin(), info_.Images.end(),
              [](const ::files::SystemImage& a, const ::files::SystemImage& b) { return a.Version < b.Version; });
    // The new image is subject to Keep too: with version 5 running, 4 stored and Keep 1, a newly
    // received 3 is removed again here.
    prune();
    return save();
}

}  // namespace host::files
