// The window protocol's bytes: every record both ways, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/win/message.h"

namespace win {
namespace {

// Takes ints so that numbers and character literals mix in one list without narrowing errors; each
// is cut to its low byte here.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Takes head by value, so the caller's bytes stay unchanged while the text is appended without a
// length or terminator, as on the wire.
std::vector<uint8_t> withText(std::vector<uint8_t> head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

// Needs at least one byte, since pop_back on an empty vector is undefined.
std::vector<uint8_t> shorter(std::vector<uint8_t> b) {
    b.pop_back();
    return b;
}

// One record beside the exact bytes it must have on the wire.
struct Golden {
    const char* Name;
    Message M;
    std::vector<uint8_t> Wire;
};

// The bytes are written out by hand rather than produced by Marshal, so a mistake made alike in
// writing and reading still shows. In the first row 640 is 2 * 256 + 128, hence 0x80, 2, 0, 0.
// Negative fields and an eight-byte time with eight different bytes pin down sign and byte order.
std::vector<Golden> goldens() {
    return {
        {"Create", Create{640, 480, 0x00ff1e4b, "Web"},
         bytes({1, 0, 0, 0, 0x80, 2, 0, 0, 0xe0, 1, 0, 0, 0x4b, 0x1e, 0xff, 0, 'W', 'e', 'b'})},
        {"Present", Present{3, -1, 2, 720, 560, 9},
         bytes({2, 0, 0, 0, 3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0xd0, 2, 0, 0, 0x30, 2, 0, 0, 9, 0, 0,
                0})},
        {"Cursor", Cursor{3, CursorText}, bytes({3, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0})},
        {"Open", Open{"https://a.b/"}, withText(bytes({4, 0, 0, 0}), "https://a.b/")},
        {"Created", Created{1, 720, 560, 768, 600, 150},
         bytes({101, 0, 0, 0, 1, 0, 0, 0, 0xd0, 2, 0, 0, 0x30, 2, 0, 0, 0, 3, 0, 0, 0x58, 2, 0, 0, 150, 0, 0, 0})},
        {"FrameDone", FrameDone{2, 0x0102030405060708},
         bytes({102, 0, 0, 0, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1})},
        {"Pointer", Pointer{2, 10, -3, 5}, bytes({103, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff, 5, 0, 0, 0})},
        {"Key", Key{2, 40, 2}, bytes({104, 0, 0, 0, 2, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0})},
        {"Focus", Focus{2, true}, bytes({105, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0})},
        {"Unfocus", Focus{2, false}, bytes({105, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})},
        {"Close", Close{7}, bytes({0x6a, 0, 0, 0, 7, 0, 0, 0})},
        {"Configure", Configure{1, 800, 600, 800, 600, 3, 200},
         bytes({107, 0, 0, 0, 1, 0, 0, 0, 0x20, 3, 0, 0, 0x58, 2, 0, 0, 0x20, 3, 0, 0, 0x58, 2, 0, 0, 3, 0, 0, 0,
                200, 0, 0, 0})},
        {"Scroll", Scroll{1, 0, -240}, bytes({108, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xff, 0xff, 0xff})},
        {"Opened", Opened{"no browser"}, withText(bytes({109, 0, 0, 0}), "no browser")},
        {"Opened empty", Opened{}, bytes({109, 0, 0, 0})},
    };
}

TEST(WinMessage, EveryRecordBothWays) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.Name);
        EXPECT_EQ(Marshal(g.M), g.Wire);
        auto back = Unmarshal(g.Wire);
        // Stops the test here on failure, because the next lines dereference the result.
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(*back, g.M);
        // The first byte alone stands for the kind, which works while every kind is below 256.
        EXPECT_EQ(Kind(*back), g.Wire[0]);
    }
}

TEST(WinMessage, TextsAreCutWhenWrittenAndRefusedWhenTooLongToRead) {
    // The 300-byte title is cut to 256, so the message is 16 + 256 = 272 bytes long.
    auto create = Marshal(Create{1, 1, 0, std::string(300, 't')});
    EXPECT_EQ(create.size(), 16u + MaxTitle);
    auto open = Marshal(Open{std::string(MaxLink + 10, 'l')});
    EXPECT_EQ(open.size(), 4u + MaxLink);
    // Exactly at the limit reads back; one byte over does not.
    EXPECT_TRUE(Unmarshal(create));
    EXPECT_TRUE(Unmarshal(open));
    // Appending to the bytes gets past Marshal's cut, giving texts of 257 and 4097 bytes that only
    // Unmarshal can refuse.
    create.push_back('x');
    open.push_back('x');
    EXPECT_TRUE(Unmarshal(create).error().Is(ErrMalformed));
    EXPECT_TRUE(Unmarshal(open).error().Is(ErrMalformed));
}

TEST(WinMessage, ExtraBytesAfterFixedFieldsAreIgnored) {
    auto created = Marshal(Created{1, 2, 3, 4, 5, 6});
    // Makes 29 bytes of a 28-byte Created; the length check is a minimum, so the extra byte is
    // left unread.
    created.push_back(0xee);
    auto got = Unmarshal(created);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Message(Created{1, 2, 3, 4, 5, 6}));
    // Any non-zero word at offset 8 is focused.
    auto focus = bytes({105, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80});
    // The word is 0x80000000, so a reader that looked only at its low byte would report the window
    // as unfocused.
    EXPECT_EQ(*Unmarshal(focus), Message(Focus{1, true}));
}

// Covers the refusals in turn: too short to hold a kind, a kind that is not in the table, a record
// cut short, and a title over its limit. The row with the kind in the high bytes reads as
// 0x01000001, which shows that all four bytes count and not just the first.
TEST(WinMessage, MalformedMessagesAreRefused) {
    struct Case {
        const char* Name;
        std::vector<uint8_t> Wire;
    } cases[] = {
        {"empty", {}},
        {"three bytes", bytes({101, 0, 0})},
        {"unknown kind 5", bytes({5, 0, 0, 0, 0, 0, 0, 0})},
        {"unknown kind 100", bytes({100, 0, 0, 0})},
        {"unknown kind 0", bytes({0, 0, 0, 0})},
        {"kind in the high bytes", bytes({1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"Created of 27 bytes", shorter(Marshal(Created{}))},
        {"Create of 15 bytes", bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"Present of 27 bytes", bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"FrameDone of 12 bytes", bytes({102, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0})},
        {"Configure of 28 bytes", std::vector<uint8_t>(28, 0)},
        {"Close of 4 bytes", bytes({106, 0, 0, 0})},
        {"Create title of 257 bytes", withText(bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                               std::string(257, 'a'))},
    };
    // Index 10 is the 28-byte Configure row, built as zeros; without its kind it would be refused
    // as unknown instead of as too short. Adding or moving a row above it means changing this
    // index.
    cases[10].Wire[0] = 107;
    for (const auto& c : cases) {
        auto got = Unmarshal(c.Wire);
        // Ends the whole test at the first message accepted, since error() is read next; the name
        // tells which row it was.
        ASSERT_FALSE(got) << c.Name;
        EXPECT_TRUE(got.error().Is(ErrMalformed)) << c.Name;
        EXPECT_EQ(got.error().Message(), "win: malformed message") << c.Name;
    }
}

}  // namespace
}  // namespace win
