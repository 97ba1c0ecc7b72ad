/*
 * Turns one raw request message and its handles into a CheckedApp, or into the first error met.
 * CheckRequest leads: it decodes the JSON record and passes the handle count and the size through
 * their checks before CopySealed relies on them. The executable's signature is then verified over
 * a mapping of the sealed copy, not over the sender's object. The manifest is parsed only once its
 * own signature holds, and the rest of the result is filled in after the last check.
 */
#include "host/spawn/request.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "host/repo/repository.h"
#include "platform/json.h"

// Older C libraries lack the flag that asks for an executable memfd where
// the kernel makes them not executable by default.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace host::spawn {

// The kinds of refusal. ErrEmptyExecutable and ErrNotMemory go out as they are; the others are
// wrapped below in a text that gives the actual size, count or cause.
const platform::Error ErrNotARequest = platform::Error::New("the request is not a spawn request");
const platform::Error ErrHandles = platform::Error::New("the request does not carry one memory object");
const platform::Error ErrEmptyExecutable = platform::Error::New("an empty executable");
const platform::Error ErrExecutableSize = platform::Error::New("the executable's size is out of range");
const platform::Error ErrNotMemory = platform::Error::New("the attached handle is not a memory object");
const platform::Error ErrShortMemory =
    platform::Error::New("the memory object holds fewer bytes than the request gives");
const platform::Error ErrCopy = platform::Error::New("cannot copy the executable");
const platform::Error ErrManifest = platform::Error::New("the manifest does not parse");
const platform::Error ErrTooManyArgs = platform::Error::New("too many arguments");

namespace {

// Used where too few bytes are found: `holds` is the size fstat gave before the copy, or the
// offset reached when the source ended during it.
platform::Error shortMemory(int64_t holds, int64_t size) {
    return ErrShortMemory.WrapAs(
        fmt::format("the memory object holds {} bytes, fewer than the {} the request gives", holds, size));
}

// Takes the errno value as an argument, so closing the half-made copy on the way out cannot change
// the reported cause.
platform::Error copyFailed(int err) {
    return ErrCopy.WrapAs(fmt::format("{}: {}", ErrCopy.Message(), std::strerror(err)));
}

// A memory object that may be sealed and run.
int newSealableMemfd() {
    // Remembered across calls, so the failing attempt is not repeated for each app. Relaxed order
    // is enough, as the flag guards no other data; two threads that both find it true merely both
    // try.
    static std::atomic<bool> execFlagKnown{true};
    if (execFlagKnown.load(std::memory_order_relaxed)) {
        int fd = memfd_create("zem-app", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
        // Only EINVAL leads to the second attempt. Other failures, such as running out of
        // descriptors, go back with errno untouched for the caller to report.
        if (fd >= 0 || errno != EINVAL) return fd;
        execFlagKnown.store(false, std::memory_order_relaxed);  // a kernel older than the flag
    }
    return memfd_create("zem-app", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// A read-only view of a sealed memory object, unmapped on destruction. The
// seals keep every page of it there for as long as it is mapped.
class SealedView {
public:
    // `size` must be above zero, as mmap refuses an empty length; checkSize has made sure of that.
    // The mapping does not depend on `fd` staying open.
    static platform::Result<SealedView> Map(int fd, size_t size) {
        void* addr = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) return platform::Fail(copyFailed(errno));
        return SealedView(static_cast<const uint8_t*>(addr), size);
    }
    // The moved-from view is left with null, which its destructor skips, so the pages are unmapped
    // exactly once.
    SealedView(SealedView&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    SealedView(const SealedView&) = delete;
    SealedView& operator=(const SealedView&) = delete;
    SealedView& operator=(SealedView&&) = delete;
    ~SealedView() {
        if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
    }
    // The span points into the mapping and must not be used after the view is gone.
    std::span<const uint8_t> Bytes() const { return {data_, size_}; }

private:
    SealedView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* data_;
    size_t size_;
};

// The error of a signature that does not hold, in the words of the one whose
// signature it is ("the executable", "the manifest"); the codesign error
// stays recognisable.
platform::Error signatureRefused(const platform::Error& err, std::string_view whose, const codesign::KeyID& key) {
    if (err.Is(codesign::ErrMalformed)) return err.WrapAs(fmt::format("{}'s signature is malformed", whose));
    if (err.Is(codesign::ErrUnknownKey))
        return err.WrapAs(fmt::format("{} is signed by an untrusted key (key {})", whose, key.String()));
    return err.WrapAs(fmt::format("{}'s signature does not match", whose));
}

platform::Status checkSignature(std::span<const codesign::PublicKey> trusted, std::string_view purpose,
                                std::span<const uint8_t> data, std::span<const uint8_t> sig,
                                std::string_view whose) {
    // `v.Err` is a status, so a false value means the signature was refused. The signer is passed
    // along for the unknown-key text, the one case that prints it.
    codesign::Verdict v = codesign::Verify(trusted, purpose, data, sig);
    if (!v.Err) return platform::Fail(signatureRefused(v.Err.error(), whose, v.Signer));
    return platform::Ok();
}

// Must run before the size is cast to size_t, where -1 would become a huge length. The limit
// itself is allowed: 268435456 passes and 268435457 is refused.
platform::Status checkSize(int64_t size) {
    if (size == 0) return platform::Fail(ErrEmptyExecutable);
    if (size < 0) return platform::Fail(ErrExecutableSize.WrapAs(fmt::format("a negative executable size ({})", size)));
    if (size > maxExecutable) {
        return platform::Fail(
            ErrExecutableSize.WrapAs(fmt::format("an executable of {} bytes, more than {}", size, maxExecutable)));
    }
    return platform::Ok();
}

// CheckRequest reads `handles[0]` right after this, so an empty list has to be stopped here.
platform::Status checkHandles(size_t count) {
    if (count == 0) return platform::Fail(ErrHandles.WrapAs("the request carries no memory object"));
    if (count > 1) {
        return platform::Fail(
            ErrHandles.WrapAs(fmt::format("the request carries {} handles, not one memory object", count)));
    }
    return platform::Ok();
}

}  // namespace

platform::Result<zem::OwnedHandle> CopySealed(int from, int64_t size) {
    struct stat st;
    // fstat reports a memfd as a regular file, so pipes, sockets and directories are turned away
    // here.
    if (fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) return platform::Fail(ErrNotMemory);
    // An early refusal only, as the sender can still shrink the object afterwards; the loop below
    // notices that. A larger object is fine: the bytes beyond `size` are not copied.
    if (st.st_size < size) return platform::Fail(shortMemory(st.st_size, size));

    int fd = newSealableMemfd();
    if (fd < 0) return platform::Fail(copyFailed(errno));
    // From here on the descriptor has an owner, so each failing return below closes the unfinished
    // copy.
    zem::OwnedHandle copy(static_cast<zem::Handle>(fd));
    // In-kernel copy from the source's offset: the source is never mapped
    // here, so its shrinking shows as a short copy, not as a fault.
    off_t offset = 0;
    // sendfile advances `offset` by what it copied and leaves the source's own file position
    // alone, so a position the sender has moved does not matter. It may copy less than asked,
    // hence the loop.
    while (offset < size) {
        // Asks for what is left, at most 1 GiB a call. For 5000 bytes of which 2000 are copied,
        // the next chunk is 3000.
        size_t chunk = static_cast<size_t>(std::min<int64_t>(size - offset, 1 << 30));
        ssize_t n = sendfile(fd, from, &offset, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::Fail(copyFailed(errno));
        // Zero means the source ended before `size` was reached. Without this check the loop would
        // spin for ever on an object that was shrunk.
        if (n == 0) return platform::Fail(shortMemory(offset, size));
    }
    // Sealing has to follow the copy, since the write seal would refuse sendfile too. F_SEAL_SEAL
    // then fixes the set of seals. If this fails, no copy is handed out.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return platform::Fail(copyFailed(errno));
    }
    return copy;
}

platform::Result<CheckedApp> CheckRequest(std::span<const uint8_t> message, std::vector<zem::OwnedHandle> handles,
                                          std::span<const codesign::PublicKey> trusted) {
    auto request = platform::json::Unmarshal<zem::abi::SpawnRequest>(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (!request) {
        return platform::Fail(
            ErrNotARequest.WrapAs(fmt::format("{}: {}", ErrNotARequest.Message(), request.error().Message())));
    }
    TRY(checkHandles(handles.size()));
    TRY(checkSize(request->Size));

    CheckedApp app;
    app.Executable = TRY(CopySealed(static_cast<int>(handles[0].Get()), request->Size));
    handles.clear();  // the sender's object is not needed any more
    {
        // The view lives only in this block, so the mapping, which can be 256 MiB, is gone before
        // the manifest is handled. The program is later started from the descriptor.
        SealedView executable =
            TRY(SealedView::Map(static_cast<int>(app.Executable.Get()), static_cast<size_t>(request->Size)));
        TRY(checkSignature(trusted, repo::executablePurpose, executable.Bytes(), request->Signature,
                           "the executable"));
    }
    // Checked over the raw bytes and before parsing, so a manifest without a valid signature never
    // reaches the parser.
    TRY(checkSignature(trusted, repo::manifestPurpose, request->Manifest, request->ManifestSig, "the manifest"));

    auto parsed = manifest::Parse(std::span<const uint8_t>(request->Manifest));
    if (!parsed) {
        return platform::Fail(
            ErrManifest.WrapAs(fmt::format("{}: {}", ErrManifest.Message(), parsed.error().Message())));
    }
    if (request->Args.size() > maxArgs) {
        return platform::Fail(
            ErrTooManyArgs.WrapAs(fmt::format("{} arguments, more than {}", request->Args.size(), maxArgs)));
    }
    // Parsed form and raw bytes are both kept: the first gives the app's name and declarations,
    // while the second stays byte for byte what the signature covers.
    app.Manifest = std::move(*parsed);
    app.ManifestBytes = std::move(request->Manifest);
    app.Args = std::move(request->Args);
    return app;
}

}  // namespace host::spawn
