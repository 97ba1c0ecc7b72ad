// Fuzz target: arbitrary bytes as a metadata file, decoded and checked with
// verify against a fixed root for each role. Nothing may crash; an accepted
// file must carry a signature by the role's key (the fuzzer cannot make
// one, so acceptance itself is a fault).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/metadata.h"
#include "update/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const update::Root root = [] {
        update::Root r;
        r.Header = {"root", 1, {}};
        r.Keys["7de3340ea0c5561b"] = "c92e166fa1e7644bf57e1214ed152310651c5bf4ae31f884a4f3a820c350db47";
        for (const char* role : {"root", "timestamp", "snapshot", "targets"}) r.Roles[role] = {{"7de3340ea0c5561b"}, 1};
        return r;
    }();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = platform::json::Unmarshal<update::Metadata>(text);
    if (!m) return 0;
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
        update::AppsRecord out;
        if (update::verify(root, role, *m, out)) abort();
    }
    return 0;
}
