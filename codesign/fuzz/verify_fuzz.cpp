// Fuzz target: arbitrary bytes as a signature (and the rest as data) through
// Verify with a fixed trusted list. Nothing may crash, and a verdict is
// always one of the three errors or success.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codesign/codesign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const codesign::PublicKey trusted[] = {
        *codesign::ParsePublicKey("c92e166fa1e7644bf57e1214ed152310651c5bf4ae31f884a4f3a820c350db47"),
        *codesign::ParsePublicKey("875a8626998347b566e3b75323c7416b4437408f423792cc883d58aa576cb83f"),
    };
    std::span<const uint8_t> in(data, size);
    size_t split = size < codesign::SignatureSize ? size : codesign::SignatureSize;
    auto v = codesign::Verify(trusted, "update-root", in.subspan(split), in.first(split));
    if (!v.Err) {
        const auto& e = v.Err.error();
        if (!e.Is(codesign::ErrMalformed) && !e.Is(codesign::ErrUnknownKey) && !e.Is(codesign::ErrInvalid))
            abort();
    }
    (void)codesign::ParsePublicKey(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
