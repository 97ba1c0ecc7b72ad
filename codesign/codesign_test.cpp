/*
 * Tests the verification of signature records against a fixed key, ID and signature.
 * goldenSignature joins these constants into a record; the Verify tests change copies of it, or
 * the purpose, data or trusted list around it, and compare the signer, the kind of error and its
 * text. The tests before them pin what Verify is built on: the signing context, the message
 * layout, the digests, key IDs and key parsing.
 */
#include "codesign/codesign.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace codesign {
namespace {

// A signature made outside this code base: an Ed25519 key from
// `openssl genpkey -algorithm ed25519`, the message assembled byte by byte in
// the shell (context, "update-root", a zero byte, `openssl dgst -sha512` of
// "hello, zem") and signed with `openssl pkeyutl -sign -rawin`.
constexpr std::string_view goldenKey = "c92e166fa1e7644bf57e1214ed152310651c5bf4ae31f884a4f3a820c350db47";
// A literal rather than a call of IDOf, because the IDOf test compares against it; a derived value
// would follow any change in IDOf and hide it.
constexpr std::string_view goldenKeyID = "7de3340ea0c5561b";
// 128 hexadecimal digits, the 64 bytes that end the record.
constexpr std::string_view goldenEd25519 =
    "a156e59d839d6f0b4507292051956833d482a3e508bc236ccb164af6a97984a7"
    "27480f9200ea9a65369022355772f772813426cd5f3dd971102aab64662d9902";
constexpr std::string_view goldenPurpose = "update-root";
// The signature covers this exact text and goldenPurpose; changing either constant makes the
// "good" case fail unless goldenEd25519 is made anew.
constexpr std::string_view goldenData = "hello, zem";
// Another key, whose ID the golden signature does not carry.
constexpr std::string_view otherKey = "875a8626998347b566e3b75323c7416b4437408f423792cc883d58aa576cb83f";

// Dereferences without a check, so it is only for texts known to parse.
PublicKey key(std::string_view hex) { return *ParsePublicKey(hex); }

// The order is that of the record: 8 bytes of magic, 8 of key ID and 64 of signature, 80 in all.
std::vector<uint8_t> goldenSignature() {
    std::vector<uint8_t> sig(magic.begin(), magic.end());
    auto id = *platform::HexDecode(goldenKeyID);
    auto ed = *platform::HexDecode(goldenEd25519);
    sig.insert(sig.end(), id.begin(), id.end());
    sig.insert(sig.end(), ed.begin(), ed.end());
    return sig;
}

std::span<const uint8_t> bytes(std::string_view s) { return platform::Bytes(s); }

TEST(SigningContext, IsEighteenCharactersAndAZeroByte) {
    ASSERT_EQ(signingContext.size(), 19u);
    EXPECT_EQ(signingContext.back(), '\0');
    // The first zero byte is at 18, the last position, so none comes earlier in the text.
    EXPECT_EQ(signingContext.find('\0'), 18u);
}

TEST(Message, IsContextPurposeZeroAndTheDataDigest) {
    auto msg = message("update-root", bytes(goldenData));
    auto sum = SHA512(bytes(goldenData));
    // Assembled piece by piece as a second account of the layout that message() must produce. The
    // digest still comes from SHA512 itself, which is why known digests of "abc" are compared
    // further down.
    std::vector<uint8_t> want(signingContext.begin(), signingContext.end());
    for (char c : std::string_view("update-root")) want.push_back(uint8_t(c));
    want.push_back(0);
    want.insert(want.end(), sum.begin(), sum.end());
    EXPECT_EQ(msg, want);
    EXPECT_EQ(platform::HexEncode(SHA512(bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
    EXPECT_EQ(platform::HexEncode(SHA256(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IDOf, IsTheKeyDigestsFirstEightBytesInLowerCaseHex) {
    EXPECT_EQ(IDOf(key(goldenKey)).String(), goldenKeyID);
    // Bytes below 0x10 must keep their leading zero (0x01 becomes "01"), or the text would be
    // shorter than 16 digits.
    KeyID id{{0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x9a, 0xff}};
    EXPECT_EQ(id.String(), "0001abcdef109aff");
}

TEST(ParsePublicKey, AcceptsSixtyFourDigitsOfEitherCase) {
    struct Case {
        std::string Text;
        bool Ok;
    };
    std::string upper(goldenKey);
    for (char& c : upper) c = char(toupper(c));
    // The lengths sit on both sides of 64: 62 digits are 31 whole bytes, 66 are 33, and 63 leave
    // half a byte. The last two texts before the empty one have the right length but end in a
    // character that is no digit.
    const std::vector<Case> cases = {
        {std::string(goldenKey), true},
        {upper, true},
        {std::string(goldenKey.substr(0, 62)), false},
        {std::string(goldenKey) + "00", false},
        {std::string(goldenKey.substr(0, 63)), false},
        {std::string(goldenKey.substr(0, 63)) + "g", false},
        {std::string(goldenKey.substr(0, 63)) + " ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto k = ParsePublicKey(c.Text);
        EXPECT_EQ(bool(k), c.Ok) << c.Text;
        // Reads the error only if there is one; a bad text that was accepted has already been
        // reported by the expectation above.
        if (!c.Ok && !k) {
            EXPECT_TRUE(k.error() == ErrInvalidPublicKey);
            EXPECT_EQ(k.error().Message(), "codesign: invalid public key");
        }
    }
    // Upper case must give the same key, not merely parse.
    EXPECT_EQ(*ParsePublicKey(upper), key(goldenKey));
}

TEST(Verify, TableOfOutcomes) {
    const auto good = goldenSignature();
    // Works on a copy, so that no case alters the record the others use.
    auto withByte = [&](size_t at, uint8_t v) {
        auto s = good;
        s[at] = v;
        return s;
    };
    // Cuts the record or pads it with zeros. At 81 bytes the first 80 are still the valid record,
    // so only the exact size test can reject it.
    auto sized = [&](size_t n) {
        auto s = good;
        s.resize(n, 0);
        return s;
    };
    std::string changedData(goldenData);
    changedData[0] = 'H';
    // The signer expected for malformed records: Verify returns before it reads an ID.
    const KeyID zero{};
    const KeyID golden = IDOf(key(goldenKey));
    // The golden key comes second, so the "good" case also shows that the search goes on past a
    // key with another ID.
    const std::vector<PublicKey> trusted = {key(otherKey), key(goldenKey)};
    const std::vector<PublicKey> onlyOther = {key(otherKey)};

    struct Case {
        std::string Name;
        std::vector<PublicKey> Trusted;
        std::string Purpose;
        std::string Data;
        std::vector<uint8_t> Sig;
        KeyID WantID;
        const platform::Error* Want;  // nullptr: holds
        std::string WantText;
    };
    const std::string unknownText = "codesign: signed by an untrusted key (key 7de3340ea0c5561b)";
    // Each case after the first departs from "good" in one respect. The magic is changed at its
    // two ends, bytes 0 and 7. The flipped bit is in byte 79, the last of the signature; the ID in
    // bytes 8 to 15 is untouched, so the key is still found and the result is ErrInvalid with the
    // golden signer.
    const std::vector<Case> cases = {
        {"good", trusted, "update-root", std::string(goldenData), good, golden, nullptr, ""},
        {"79 bytes", trusted, "update-root", std::string(goldenData), sized(79), zero, &ErrMalformed,
         "codesign: malformed signature"},
        {"81 bytes", trusted, "update-root", std::string(goldenData), sized(81), zero, &ErrMalformed,
         "codesign: malformed signature"},
        {"eighth magic byte not zero", trusted, "update-root", std::string(goldenData), withByte(7, '1'),
         zero, &ErrMalformed, "codesign: malformed signature"},
        {"first magic byte", trusted, "update-root", std::string(goldenData), withByte(0, 'z'), zero,
         &ErrMalformed, "codesign: malformed signature"},
        {"empty", trusted, "update-root", std::string(goldenData), {}, zero, &ErrMalformed,
         "codesign: malformed signature"},
        {"another purpose", trusted, "update-timestamp", std::string(goldenData), good, golden, &ErrInvalid,
         "codesign: signature does not match"},
        {"one byte of data changed", trusted, "update-root", changedData, good, golden, &ErrInvalid,
         "codesign: signature does not match"},
        {"signature bit flipped", trusted, "update-root", std::string(goldenData),
         withByte(79, good[79] ^ 0x01), golden, &ErrInvalid, "codesign: signature does not match"},
        {"key not trusted", onlyOther, "update-root", std::string(goldenData), good, golden, &ErrUnknownKey,
         unknownText},
        {"empty trusted list", {}, "update-root", std::string(goldenData), good, golden, &ErrUnknownKey,
         unknownText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto v = Verify(c.Trusted, c.Purpose, bytes(c.Data), c.Sig);
        EXPECT_EQ(v.Signer, c.WantID);
        if (c.Want == nullptr) {
            // The streamed message is evaluated only when the expectation fails, which is when
            // there is an error to read.
            EXPECT_TRUE(v.Err) << v.Err.error().Message();
            continue;
        }
        // Ends the whole test on an unexpected success, since the lines below read the error; the
        // trace names the case.
        ASSERT_FALSE(v.Err);
        // Kind and text are checked apart because an unknown key's text carries the ID and so
        // differs from that of ErrUnknownKey.
        EXPECT_TRUE(v.Err.error().Is(*c.Want));
        EXPECT_EQ(v.Err.error().Message(), c.WantText);
        // Callers may add context in front: the text grows by "checking the executable: " and the
        // kind must remain recognisable.
        auto wrapped = v.Err.error().Wrap("checking the executable");
        EXPECT_TRUE(wrapped.Is(*c.Want));
        EXPECT_EQ(wrapped.Message(), "checking the executable: " + c.WantText);
    }
}

TEST(Verify, TriesOnlyTheFirstKeyWithTheSignersID) {
    // The signature is made to name the other key: that key is tried and
    // fails, and the golden key later in the list is not tried at all.
    auto sig = goldenSignature();
    auto other = IDOf(key(otherKey));
    // Replaces bytes 8 to 15 only, leaving the magic and the golden key's signature as they were.
    std::copy(other.Bytes.begin(), other.Bytes.end(), sig.begin() + magicSize);
    const std::vector<PublicKey> trusted = {key(otherKey), key(goldenKey)};
    auto v = Verify(trusted, goldenPurpose, bytes(goldenData), sig);
    // The signer is the ID the record claims, here a key that did not make the signature; it means
    // something only when Err holds no error.
    EXPECT_EQ(v.Signer, other);
    ASSERT_FALSE(v.Err);
    // ErrInvalid, not ErrUnknownKey, shows that a key was found and its check failed. Had Verify
    // gone on to the golden key, the signature would have held, as the message does not include
    // the key ID.
    EXPECT_TRUE(v.Err.error().Is(ErrInvalid));
}

}  // namespace
}  // namespace codesign
