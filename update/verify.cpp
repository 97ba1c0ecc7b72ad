#include "update/verify.h"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "codesign/codesign.h"
#include "platform/encoding.h"
#include "update/errors.h"
#include "update/package.h"

namespace update {

namespace {

// Whether `sig` is a good signature by `keyID` of `role` under `root`.
bool counts(const Root& root, std::string_view role, const Role& r, const Signature& sig, std::string_view signedBytes) {
    if (std::find(r.KeyIDs.begin(), r.KeyIDs.end(), sig.KeyID) == r.KeyIDs.end()) return false;
    auto keyText = root.Keys.find(sig.KeyID);
    if (keyText == root.Keys.end()) return false;
    auto key = codesign::ParsePublicKey(keyText->second);
    if (!key) return false;
    auto raw = platform::HexDecode(sig.Sig);
    if (!raw) return false;
    const codesign::PublicKey trusted[] = {*key};
    return bool(codesign::Verify(trusted, purpose(role), platform::Bytes(signedBytes), *raw).Err);
}

bool maySign(std::string_view role, std::string_view type) {
    return type == role || (role == "targets" && (type == "system" || type == "apps"));
}

}  // namespace

platform::Status verifySigned(const Root& root, std::string_view role, const Metadata& m) {
    auto found = root.Roles.find(std::string(role));
    if (found == root.Roles.end() || found->second.Threshold <= 0)
        return platform::Fail(platform::Error::New(fmt::format("update: the root names no keys for {}", role)));
    const Role& r = found->second;

    std::set<std::string> signers;
    for (const auto& sig : m.Signatures) {
        if (signers.contains(sig.KeyID)) continue;
        if (counts(root, role, r, sig, m.Signed.text)) signers.insert(sig.KeyID);
    }
    if (int64_t(signers.size()) < r.Threshold)
        return platform::Fail(ErrSignature.WrapAs(
            fmt::format("{} ({}: {} of {})", ErrSignature.Message(), role, signers.size(), r.Threshold)));

    Header header = TRY(platform::json::Unmarshal<Header>(m.Signed.text));
    if (!maySign(role, header.Type))
        return platform::Fail(
            platform::Error::New(fmt::format("update: {} metadata signed as {}", header.Type, role)));
    return platform::Ok();
}

platform::Status check(std::span<const uint8_t> data, int64_t length, std::string_view sum) {
    if (int64_t(data.size()) != length) return platform::Fail(ErrLength);
    if (Hash(data) != sum) return platform::Fail(ErrHash);
    return platform::Ok();
}

}  // namespace update
