/*
 * Checks 80-byte signature records against a list of trusted keys. Verify tests size and magic,
 * picks a key by the ID in the record, rebuilds the signed bytes with message() and lets OpenSSL
 * check the Ed25519 part over them. The ID only selects a key; the Ed25519 check decides. Each
 * stage that fails returns its own error value, so callers can tell the outcomes apart.
 */
#include "codesign/codesign.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/encoding.h"

namespace codesign {

const platform::Error ErrMalformed = platform::Error::New("codesign: malformed signature");
const platform::Error ErrUnknownKey = platform::Error::New("codesign: signed by an untrusted key");
const platform::Error ErrInvalid = platform::Error::New("codesign: signature does not match");
const platform::Error ErrInvalidPublicKey = platform::Error::New("codesign: invalid public key");

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// N must be the output size of `md`, as 32 is for SHA-256: EVP_Digest is not told how large the
// buffer is.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    // With a built-in digest and a buffer of the right size this cannot
    // fail short of memory exhaustion, which we do not recover from.
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

// Whether `sig` is an Ed25519 signature of `msg` under `key`.
bool ed25519Holds(const PublicKey& key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;  // not a point on the curve
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest type stays null because Ed25519 does its own hashing; OpenSSL refuses a separate
    // digest for it.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Compared with 1 because OpenSSL reports failure as 0 or as a negative value, which would
    // count as true.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace

std::string KeyID::String() const { return platform::HexEncode(Bytes); }

std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data) { return digest<32>(EVP_sha256(), data); }
std::array<uint8_t, 64> SHA512(std::span<const uint8_t> data) { return digest<64>(EVP_sha512(), data); }

KeyID IDOf(const PublicKey& key) {
    auto sum = SHA256(key);
    KeyID id;
    std::copy_n(sum.begin(), keyIDSize, id.Bytes.begin());
    return id;
}

platform::Result<PublicKey> ParsePublicKey(std::string_view text) {
    auto raw = platform::HexDecode(text);
    // The size test must come before the copy, which would otherwise write past the 32-byte key
    // for longer input.
    if (!raw || raw->size() != publicKeySize) return platform::Fail(ErrInvalidPublicKey);
    PublicKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
}

std::vector<uint8_t> message(std::string_view purpose, std::span<const uint8_t> data) {
    auto sum = SHA512(data);
    // Full size from the start, since the copies below write through iterators and do not grow the
    // vector. For "update-root" it is 19 + 11 + 1 + 64 = 95 bytes.
    std::vector<uint8_t> msg(signingContext.size() + purpose.size() + 1 + sum.size());
    auto at = std::copy(signingContext.begin(), signingContext.end(), msg.begin());
    at = std::copy(purpose.begin(), purpose.end(), at);
    *at++ = 0;
    std::copy(sum.begin(), sum.end(), at);
    return msg;
}

Verdict Verify(std::span<const PublicKey> trusted, std::string_view purpose,
               std::span<const uint8_t> data, std::span<const uint8_t> sig) {
    // The size is tested first, so that comparing the 8 magic bytes and the fixed offsets below
    // stay within `sig`.
    if (sig.size() != SignatureSize || !std::equal(magic.begin(), magic.end(), sig.begin()))
        return {KeyID{}, platform::Fail(ErrMalformed)};
    KeyID id;
    std::copy_n(sig.begin() + magicSize, keyIDSize, id.Bytes.begin());
    // Stops at the first match; a later key with the same 8-byte ID is not tried.
    auto key = std::find_if(trusted.begin(), trusted.end(), [&](const PublicKey& k) { return IDOf(k) == id; });
    // The wrapped error still answers Is(ErrUnknownKey), while its text gains the ID that was
    // looked for.
    if (key == trusted.end())
        return {id, platform::Fail(ErrUnknownKey.WrapAs(fmt::format("{} (key {})", ErrUnknownKey.Message(), id.String())))};
    // Bytes 16 to 79 of the record: the signature after magic and key ID.
    if (!ed25519Holds(*key, message(purpose, data), sig.subspan(magicSize + keyIDSize)))
        return {id, platform::Fail(ErrInvalid)};
    return {id, platform::Ok()};
}

}  // namespace codesign
