#include "host/repo/signer.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "host/testing/netns.h"

namespace repo {
namespace {

// A shell command's output, with its standard error.
std::string run(const std::string& command) { return host::testing::Run(command).Output; }

// An independent signer and verifier: Python's cryptography package, given
// the seed, the purpose and the data, builds the message from the format's
// description (context, purpose, zero byte, SHA-512 of the data), verifies
// our signature over it and prints its own signature record.
constexpr std::string_view python = R"PY(
import sys, hashlib
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
seed, purpose, data, ours = bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
key = Ed25519PrivateKey.from_private_bytes(seed)
pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
keyid = hashlib.sha256(pub).digest()[:8]
msg = b"zem-os codesign v1\0" + purpose + b"\0" + hashlib.sha512(data).digest()
assert ours[:8] == b"ZEMSIG1\0" and ours[8:16] == keyid
key.public_key().verify(ours[16:], msg)
print("verified", (b"ZEMSIG1\0" + keyid + key.sign(msg)).hex())
)PY";

TEST(Signer, InteroperatesWithPythonCryptography) {
    std::vector<uint8_t> seed(32);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 1);
    Signer key = *Signer::FromSeed(seed);
    const std::string data = "an executable's bytes";
    auto ours = key.Sign("app-executable", platform::Bytes(data));

    std::string out = run(fmt::format("python3 -c '{}' {} app-executable {} {} 2>&1", python, platform::HexEncode(seed),
                                      platform::HexEncode(platform::Bytes(data)), platform::HexEncode(ours)));
    ASSERT_EQ(out.substr(0, 9), "verified ") << out;
    auto theirs = platform::HexDecode(out.substr(9, 160));
    ASSERT_TRUE(theirs);
    const codesign::PublicKey trusted[] = {key.Public()};
    auto v = codesign::Verify(trusted, "app-executable", platform::Bytes(data), *theirs);
    EXPECT_TRUE(v.Err) << v.Err.error().Message();
    EXPECT_EQ(v.Signer, key.ID());
    // Ed25519 is deterministic: both sides make the same record.
    EXPECT_EQ(*theirs, ours);
}

TEST(Signer, KeepsItsKeyThroughPEM) {
    Signer a = *Signer::Generate();
    auto b = Signer::FromPEM(a.PEM());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Public(), a.Public());
    EXPECT_NE(a.PEM().find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_FALSE(Signer::FromPEM("not a key"));
    const codesign::PublicKey trusted[] = {a.Public()};
    auto v = codesign::Verify(trusted, "update-root", platform::Bytes("x"), b->Sign("update-root", platform::Bytes("x")));
    EXPECT_TRUE(v.Err);
}

}  // namespace
}  // namespace repo
