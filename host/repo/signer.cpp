/*
 * Holds an Ed25519 private key in OpenSSL and makes signature records with it. Generate, FromSeed
 * and FromPEM each fill a Key and pass it to the private constructor, which derives the public
 * half once into public_. Sign and PEM then only read that state, Sign taking the key id from the
 * cached public half.
 */
#include "host/repo/signer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace repo {

namespace {

const platform::Error ErrKey = platform::Error::New("not an Ed25519 private key");

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a factory may fail before Pkey is set.
struct Signer::Key {
    EVP_PKEY* Pkey = nullptr;
    ~Key() { EVP_PKEY_free(Pkey); }
};

Signer::Signer(std::unique_ptr<Key> key) : key_(std::move(key)) {
    size_t len = public_.size();
    EVP_PKEY_get_raw_public_key(key_->Pkey, public_.data(), &len);
}
// Defaulted here because destroying the unique_ptr needs the complete Key. A moved-from Signer has
// no key_, so it must not sign or write PEM.
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

platform::Result<Signer> Signer::Generate() {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    auto key = std::make_unique<Key>();
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key->Pkey) != 1)
        return platform::Fail(platform::Error::New("cannot make a key"));
    return Signer(std::move(key));
}

platform::Result<Signer> Signer::FromSeed(std::span<const uint8_t> seed) {
    auto key = std::make_unique<Key>();
    key->Pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!key->Pkey) return platform::Fail(ErrKey);
    return Signer(std::move(key));
}

platform::Result<Signer> Signer::FromPEM(std::string_view pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    auto key = std::make_unique<Key>();
    if (bio) key->Pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // The PEM reader accepts other key types too, such as RSA, hence the type check.
    if (!key->Pkey || EVP_PKEY_get_base_id(key->Pkey) != EVP_PKEY_ED25519) return platform::Fail(ErrKey);
    return Signer(std::move(key));
}

std::string Signer::PEM() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key_->Pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // The pointer leads into the BIO's own buffer, so the text is copied out before bio is freed.
    return std::string(data, size_t(len));
}

std::vector<uint8_t> Signer::Sign(std::string_view purpose, std::span<const uint8_t> data) const {
    auto msg = codesign::message(purpose, data);
    std::vector<uint8_t> sig(codesign::magic.begin(), codesign::magic.end());
    auto id = ID();
    sig.insert(sig.end(), id.Bytes.begin(), id.Bytes.end());
    // Makes room for the signature to be written in place: 8 bytes of magic, 8 of key id, then 64
    // from offset 16.
    sig.resize(codesign::SignatureSize);
    size_t len = codesign::ed25519Size;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->Pkey);
    EVP_DigestSign(ctx.get(), sig.data() + codesign::magicSize + codesign::keyIDSize, &len, msg.data(), msg.size());
    return sig;
}

}  // namespace repo
