#include "update/verify.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "codesign/codesign.h"
#include "platform/encoding.h"
#include "update/errors.h"
#include "update/package.h"

namespace update {

namespace {

// The public key that made `sig`, when it is a good signature by one of
// `role`'s keys under `root`.
std::optional<codesign::PublicKey> signerOf(const Root& root, std::string_view role, const Role& r,
                                            const Signature& sig, std::string_view signedBytes) {
    if (std::find(r.KeyIDs.begin(), r.KeyIDs.end(), sig.KeyID) == r.KeyIDs.end()) return std::nullopt;
    auto keyText = root.Keys.find(sig.KeyID);
    if (keyText == root.Keys.end()) return std::nullopt;
    auto key = codesign::ParsePublicKey(keyText->second);
    if (!key) return std::nullopt;
    auto raw = platform::HexDecode(sig.Sig);
    if (!raw) return std::nullopt;
    const codesign::PublicKey trusted[] = {*key};
    if (!codesign::Verify(trusted, purpose(role), platform::Bytes(signedBytes), *raw).Err) return std::nullopt;
    return *key;
}

bool maySign(std::string_view role, std::string_view type) {
    return type == role || (role == "targets" && (type == "system" || type == "apps"));
}

}  // namespace

platform::Status VerifySigned(const Root& root, std::string_view role, const Metadata& m) {
    auto found = root.Roles.find(std::string(role));
    if (found == root.Roles.end() || found->second.Threshold <= 0)
        return platform::Fail(platform::Error::New(fmt::format("update: the root names no keys for {}", role)));
    const Role& r = found->second;

    // Counted by key, not by key ID: a root that lists one key under two IDs
    // must not let one signer meet a threshold of two.
    std::set<codesign::PublicKey> signers;
    std::set<std::string_view> countedIDs;  // spares checking a repeated key ID again
    for (const auto& sig : m.Signatures) {
        if (countedIDs.contains(sig.KeyID)) continue;
        if (auto key = signerOf(root, role, r, sig, m.Signed.Text)) {
            signers.insert(*key);
            countedIDs.insert(sig.KeyID);
        }
    }
    if (int64_t(signers.size()) < r.Threshold)
        return platform::Fail(ErrSignature.WrapAs(
            fmt::format("{} ({}: {} of {})", ErrSignature.Message(), role, signers.size(), r.Threshold)));

    Header header = TRY(platform::json::Unmarshal<Header>(m.Signed.Text));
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
