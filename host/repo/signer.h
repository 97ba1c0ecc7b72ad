// The signing side of code signatures, for the repository tools and tests:
// an Ed25519 private key that makes 80-byte signature records for a purpose.
// Keys are kept as PKCS #8 PEM text, the form the openssl command line reads.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codesign/codesign.h"
#include "platform/result.h"

namespace repo {

class Signer {
public:
    // A fresh key from the system's secure random source.
    static platform::Result<Signer> Generate();
    // A key from its 32-byte private seed (RFC 8032).
    static platform::Result<Signer> FromSeed(std::span<const uint8_t> seed);
    // A key from PKCS #8 PEM text.
    static platform::Result<Signer> FromPEM(std::string_view pem);

    Signer(Signer&&) noexcept;
    Signer& operator=(Signer&&) noexcept;
    ~Signer();

    const codesign::PublicKey& Public() const { return public_; }
    codesign::KeyID ID() const { return codesign::IDOf(public_); }
    // The private key as PKCS #8 PEM text.
    std::string PEM() const;

    // The signature record of `data` for `purpose`.
    std::vector<uint8_t> Sign(std::string_view purpose, std::span<const uint8_t> data) const;

private:
    struct Key;
    explicit Signer(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
    codesign::PublicKey public_{};
};

}  // namespace repo
