// Prints how fast packages are hashed and unpacked and signatures verified,
// beside the same work done by sha256sum, GNU tar and OpenSSL's own loop.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "codesign/codesign.h"
#include "platform/testing/best_of.h"
#include "update/package.h"
#include "host/testing/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

// A shell command's output, with its standard error.
std::string run(const std::string& command) { return host::testing::Run(command).Output; }

// Both figures are rates, so a ratio above 1 means ours is the faster.
void line(std::string_view what, double ours, double theirs, std::string_view unit, std::string_view peer) {
    fmt::print("{:<34} ours {:>9.1f} {}   {} {:>9.1f} {}   ratio {:.2f}\n", what, ours, unit, peer, theirs, unit,
               ours / theirs);
}

}  // namespace

int main() {
    constexpr size_t size = 64 << 20;
    std::vector<uint8_t> exe(size);
    for (size_t i = 0; i < size; ++i) exe[i] = uint8_t(i * 2654435761u >> 13);
    std::map<std::string, std::vector<uint8_t>> files = {
        {"bench", exe}, {"bench.sig", std::vector<uint8_t>(80, 1)}, {"bench.manifest", {'{', '}'}},
        {"bench.manifest.sig", std::vector<uint8_t>(80, 2)}};
    auto package = *update::Package("bench", files);
    auto dir = std::filesystem::temp_directory_path() / fmt::format("zem-update-bench-{}", getpid());
    std::filesystem::create_directories(dir);
    auto path = (dir / "bench.tar").string();
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before sha256sum and tar open it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(package.data()), std::streamsize(package.size()));
    // The size of the whole package, not of the executable alone, so the archive's own overhead
    // counts in the rates of both sides.
    const double mib = double(package.size()) / (1 << 20);

    double hash = platform::testing::BestOf(5, [&] { (void)update::Hash(package); });
    // Our side hashes bytes already in memory, while this time also covers starting the command
    // and reading the file.
    double sha256sum = platform::testing::BestOf(5, [&] { run("sha256sum " + path); });
    line("Hash of a 64 MiB package", mib / hash, mib / sha256sum, "MiB/s", "sha256sum");

    double unpack = platform::testing::BestOf(5, [&] { (void)update::Unpackage(package); });
    // With -O tar sends the contents to standard output, so it unpacks without creating files,
    // nearer to Unpackage, which is given only memory.
    double tar = platform::testing::BestOf(5, [&] { run("tar -xOf " + path + " > /dev/null"); });
    line("Unpackage of a 64 MiB package", mib / unpack, mib / tar, "MiB/s", "tar -xO  ");

    // A signature over 1 KiB of data, as metadata files are.
    std::vector<uint8_t> data(1024, 'm');
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &pkey);
    EVP_PKEY_CTX_free(kctx);
    codesign::PublicKey pub{};
    // Passed in as the room in pub, and set by the call to the number of bytes written.
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
    // The signature covers what message makes of the context and the data. Verify is given the two
    // separately, so the context string must be the same in each call.
    auto msg = codesign::message("update-timestamp", data);
    // The signature is laid out as the magic, the key's ID and then the Ed25519 signature, which
    // is written at offset 16; the magic and the ID must therefore fill exactly 16 bytes. The
    // resize makes room before OpenSSL writes there.
    std::vector<uint8_t> sig(codesign::magic.begin(), codesign::magic.end());
    auto id = codesign::IDOf(pub);
    sig.insert(sig.end(), id.Bytes.begin(), id.Bytes.end());
    sig.resize(codesign::SignatureSize);
    size_t sigLen = codesign::ed25519Size;
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named, and the message has to be signed in a
    // single call.
    EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(mctx, sig.data() + 16, &sigLen, msg.data(), msg.size());
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_free(pkey);
    const codesign::PublicKey trusted[] = {pub};
    // Checked once before timing, so that the loop measures accepting a good signature and not an
    // early rejection. Err tests true on success.
    if (!codesign::Verify(trusted, "update-timestamp", data, sig).Err) {
        fmt::print(stderr, "update_bench: the signature does not verify\n");
        return 1;
    }
    int count = 0;
    auto t0 = Clock::now();
    // The clock is read once per 100 verifications to keep its cost out of the figure. The last
    // batch may run past 2 s, so the rate divides by the time really taken: 30,000 in 2.01 s is
    // about 14,925 per second.
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
        for (int i = 0; i < 100; ++i) (void)codesign::Verify(trusted, "update-timestamp", data, sig);
        count += 100;
    }
    double perSecond = count / std::chrono::duration<double>(Clock::now() - t0).count();
    // openssl speed prints "... sign/s verify/s" and then the figures for ed25519.
    std::string speed = run("openssl speed -seconds 2 ed25519 2>/dev/null | grep -E '^ *253 bits'");
    // These stay 0 if the command gives no matching line. The line holds seconds per signature and
    // per verification, each with an "s" after it, then the two rates; only the verify rate is
    // used.
    double sign = 0, verify = 0, signTime = 0, verifyTime = 0;
    sscanf(speed.c_str(), " 253 bits EdDSA (Ed25519) %lfs %lfs %lf %lf", &signTime, &verifyTime, &sign, &verify);
    line("Verify (1 KiB of data)", perSecond, verify, "per s", "openssl speed");

    std::filesystem::remove_all(dir);
    return 0;
}
