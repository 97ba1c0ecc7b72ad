// Any bytes through the manifest reader: it must return a manifest that
// passes every rule or an error, never crash, hang or grow without bound. A
// manifest it accepts writes out and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/fields.h"
#include "manifest/manifest.h"
#include "manifest/permissions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = manifest::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!m) {
        if (!m.error().Message().starts_with("manifest: ")) std::abort();
        return 0;
    }
    if (!manifest::ValidName(m->Name) || m->Title.empty() || m->Icon.size() > manifest::MaxIcon)
        std::abort();
    for (const auto& p : m->Permissions)
        if (!manifest::IsKnown(p)) std::abort();
    auto again = manifest::Parse(m->Marshal());
    if (!again || *again != *m) std::abort();
    return 0;
}
