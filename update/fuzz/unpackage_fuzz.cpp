// Fuzz target: arbitrary bytes through Unpackage. Every failure wraps
// ErrPackage; whatever unpacks packs again and unpacks to the same files.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "update/errors.h"
#include "update/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = update::Unpackage(std::span<const uint8_t>(data, size));
    if (!r) {
        if (!r.error().Is(update::ErrPackage)) abort();
        return 0;
    }
    std::map<std::string, std::vector<uint8_t>> files = {{r->Name, r->Executable},
                                                         {r->Name + ".sig", r->Signature},
                                                         {r->Name + ".manifest", r->Manifest},
                                                         {r->Name + ".manifest.sig", r->ManifestSig}};
    auto again = update::Package(r->Name, files);
    if (!again) abort();
    auto back = update::Unpackage(*again);
    if (!back || !(*back == *r)) abort();
    return 0;
}
