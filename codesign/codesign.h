// Detached code signatures: an 80-byte record that binds data to a purpose
// under an Ed25519 key, and the check of such a record against a list of
// trusted public keys. Only verification lives here; signers are tools.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace codesign {

// The size of a signature record: magic, key ID, Ed25519 signature.
inline constexpr size_t SignatureSize = 80;
inline constexpr size_t magicSize = 8;
inline constexpr size_t keyIDSize = 8;
inline constexpr size_t ed25519Size = 64;
inline constexpr size_t publicKeySize = 32;

// The first 8 bytes of every signature record: "ZEMSIG1" and a zero byte.
inline constexpr std::array<uint8_t, magicSize> magic = {'Z', 'E', 'M', 'S', 'I', 'G', '1', 0};

// The text every signed message starts with (18 characters and a zero
// byte). It separates this format's signatures from any other use of the
// same key; changing it invalidates every signature ever made.
inline constexpr std::string_view signingContext{"zem-os codesign v1\0", 19};

extern const platform::Error ErrMalformed;         // "codesign: malformed signature"
extern const platform::Error ErrUnknownKey;        // "codesign: signed by an untrusted key"
extern const platform::Error ErrInvalid;           // "codesign: signature does not match"
extern const platform::Error ErrInvalidPublicKey;  // "codesign: invalid public key"

using PublicKey = std::array<uint8_t, publicKeySize>;

// The first 8 bytes of the SHA-256 digest of a public key.
struct KeyID {
    std::array<uint8_t, keyIDSize> Bytes{};
    // 16 lower-case hexadecimal digits.
    std::string String() const;
    bool operator==(const KeyID&) const = default;
};

// The key ID of `key`.
KeyID IDOf(const PublicKey& key);

// 64 hexadecimal digits (either case) as a public key; ErrInvalidPublicKey
// for anything else.
platform::Result<PublicKey> ParsePublicKey(std::string_view text);

// SHA-256 and SHA-512 digests.
std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data);
std::array<uint8_t, 64> SHA512(std::span<const uint8_t> data);

// The bytes an Ed25519 key signs for `purpose` and `data`: the signing
// context, the purpose, a zero byte and the SHA-512 digest of the data.
std::vector<uint8_t> message(std::string_view purpose, std::span<const uint8_t> data);

// The outcome of Verify: the key ID read from the signature (all zero for
// a malformed one) and whether the signature holds.
struct Verdict {
    KeyID Signer;
    platform::Status Err;
};

// Checks `sig` over `data` for `purpose` with the first trusted key whose ID
// is the one the signature names.
Verdict Verify(std::span<const PublicKey> trusted, std::string_view purpose,
               std::span<const uint8_t> data, std::span<const uint8_t> sig);

}  // namespace codesign
