/*
 * Checks the hex and Base64 codecs in both directions: known pairs, a round trip over many
 * lengths, and malformed text. The reject tests run tables of inputs through the decoders and
 * compare both the identity of the error and its exact message, so the wording and the reported
 * offset are part of what is tested.
 */
#include "platform/encoding.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::vector<uint8_t> v(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, Encode) {
    EXPECT_EQ(HexEncode({}), "");
    // The length 5 is given because the first byte is zero: a view built from the bare literal
    // would stop there and be empty.
    EXPECT_EQ(HexEncode(v(std::string_view("\x00\x01\xab\xff\x10", 5))), "0001abff10");
}

TEST(Hex, DecodeEitherCase) {
    EXPECT_EQ(HexDecode("").value(), v(""));
    EXPECT_EQ(HexDecode("0001abff10").value(), v(std::string_view("\x00\x01\xab\xff\x10", 5)));
    EXPECT_EQ(HexDecode("ABcD").value(), v("\xab\xcd"));
}

TEST(Hex, DecodeRejects) {
    struct Case {
        std::string_view In, Message;
    } cases[] = {
        {"abc", "hex: odd length 3"},
        {"0g", "hex: invalid character 'g' at offset 1"},
        {"g0", "hex: invalid character 'g' at offset 0"},
        {"00 1", "hex: invalid character 0x20 at offset 2"},
        {"0x00", "hex: invalid character 'x' at offset 1"},
        {"-1", "hex: invalid character '-' at offset 0"},
    };
    for (const auto& c : cases) {
        auto r = HexDecode(c.In);
        // Stops the test here when decoding succeeded, since the lines below read an error that
        // would not exist.
        ASSERT_FALSE(r) << c.In;
        EXPECT_TRUE(r.error().Is(ErrBadHex));
        EXPECT_EQ(r.error().Message(), c.Message);
    }
}

TEST(Base64, RFC4648Vectors) {
    struct Case {
        std::string_view Plain, Encoded;
    } cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(Bytes(c.Plain)), c.Encoded);
        EXPECT_EQ(Base64Decode(c.Encoded).value(), v(c.Plain)) << c.Encoded;
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
    // Steps of 17 run from 0 to 255 and leave remainders 0, 2 and 1 when divided by 3, so texts
    // with no, one and two padding characters all occur.
    for (size_t n = 0; n <= all.size(); n += 17) {
        std::vector<uint8_t> part(all.begin(), all.begin() + n);
        std::string text = Base64Encode(part);
        // Each started group of three bytes gives four characters: 17 bytes make 19 / 3 = 6
        // groups, so 24 characters.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(Base64Decode(text).value(), part);
    }
    // These 24 bits split into the six-bit values 62, 63, 62, 63, which are the two symbols of the
    // alphabet that are neither letters nor digits.
    EXPECT_EQ(Base64Encode(v("\xfb\xff\xbf")), "+/+/");
}

// Truncated text is reported at its length, as "Zm9vY" at offset 5; the other cases name the
// offset of the offending character.
TEST(Base64, DecodeRejects) {
    struct Case {
        std::string_view In, Message;
    } cases[] = {
        {"Zg", "base64: truncated text (length not a multiple of 4) at offset 2"},
        {"Zm9vY", "base64: truncated text (length not a multiple of 4) at offset 5"},
        {"Zm9", "base64: truncated text (length not a multiple of 4) at offset 3"},
        {"Z!==", "base64: invalid character '!' at offset 1"},
        {"Zm9v\nYg==", "base64: invalid character 0x0a at offset 4"},
        {"Zm 9", "base64: invalid character 0x20 at offset 2"},
        {"Zm-_", "base64: invalid character '-' at offset 2"},  // URL alphabet
        {"Zg==Zg==", "base64: misplaced padding at offset 2"},
        {"Z===", "base64: misplaced padding at offset 1"},
        {"====", "base64: misplaced padding at offset 0"},
        {"Zm=v", "base64: data after padding at offset 3"},
        {"Zh==", "base64: non-zero padding bits at offset 1"},  // 'h' leaves bits set
        {"Zm9=", "base64: non-zero padding bits at offset 2"},
    };
    for (const auto& c : cases) {
        auto r = Base64Decode(c.In);
        ASSERT_FALSE(r) << c.In;
        EXPECT_TRUE(r.error().Is(ErrBadBase64));
        EXPECT_EQ(r.error().Message(), c.Message) << c.In;
    }
}

}  // namespace
}  // namespace platform
