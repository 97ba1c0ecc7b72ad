// Fuzz target: arbitrary bytes as a spawn request and as the executable it
// sends, through the spawner's decoding and checks (no process is started).
//
// Input: one byte of flags, two bytes (little-endian) of request length, the
// request, then the executable. Flags: bits 0-1 the number of memory objects
// attached (each holding the executable); bit 2 re-signs a request that
// decodes with the trusted key, so the checks past the signatures are
// reached too.
//
// Whatever happens, the reply fits its limit; an accepted app has a sealed
// executable of exactly the size asked for, a manifest with a name and at
// most 16 arguments.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/repo/repository.h"
#include "host/repo/signer.h"
#include "host/spawn/request.h"
#include "host/spawn/spawn_server.h"
#include "platform/json.h"

namespace {

const repo::Signer& key() {
    static const repo::Signer signer = [] {
        std::array<uint8_t, 32> seed;
        seed.fill(7);
        return *repo::Signer::FromSeed(seed);
    }();
    return signer;
}

zem::OwnedHandle memoryHolding(std::span<const uint8_t> bytes) {
    int fd = memfd_create("fuzz-executable", MFD_CLOEXEC);
    if (fd < 0) abort();
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    return zem::OwnedHandle(static_cast<zem::Handle>(fd));
}

// The request with good signatures over what it names, when it decodes.
std::string resigned(std::string_view text, std::span<const uint8_t> executable) {
    auto r = platform::json::Unmarshal<zem::abi::SpawnRequest>(text);
    if (!r) return std::string(text);
    size_t signedBytes = static_cast<size_t>(std::clamp<int64_t>(r->Size, 0, static_cast<int64_t>(executable.size())));
    r->Signature = key().Sign(repo::executablePurpose, executable.first(signedBytes));
    r->ManifestSig = key().Sign(repo::manifestPurpose, r->Manifest);
    return platform::json::Marshal(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    size_t length = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
    std::string text(reinterpret_cast<const char*>(data + 3), length);
    std::span<const uint8_t> executable(data + 3 + length, size - 3 - length);
    if (flags & 4) text = resigned(text, executable);

    std::vector<zem::OwnedHandle> handles;
    for (int i = 0; i < (flags & 3); i++) handles.push_back(memoryHolding(executable));
    const codesign::PublicKey trusted[] = {key().Public()};
    auto app = host::spawn::CheckRequest(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), std::move(handles),
        trusted);
    if (!app) {
        if (app.error().Message().empty()) abort();
        std::string reply = host::spawn::EncodeReply({.Error = app.error().Message()});
        if (reply.size() > zem::abi::maxSpawnReply) abort();
        return 0;
    }
    int fd = static_cast<int>(app->Executable.Get());
    int seals = fcntl(fd, F_GET_SEALS);
    if ((seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW)) abort();
    auto request = platform::json::Unmarshal<zem::abi::SpawnRequest>(text);
    if (!request || lseek(fd, 0, SEEK_END) != request->Size) abort();
    if (app->Manifest.Name.empty() || app->Args.size() > host::spawn::maxArgs) abort();
    return 0;
}
