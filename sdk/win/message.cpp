/*
 * Turns the window protocol's records into message bytes and back. Marshal visits the variant, and
 * the fields overload for the record it holds appends to a Writer that already contains the kind.
 * Unmarshal reads the kind, checks the length against leastLength, and only then reads each field
 * at its fixed offset through a Reader. The order of the puts, the sizes in leastLength and the
 * offsets in Unmarshal describe one layout three times, so a change to a record's fields must be
 * made in all three.
 */
#include "sdk/win/message.h"

#include <algorithm>
#include <type_traits>

namespace win {

const platform::Error ErrMalformed = platform::Error::New("win: malformed message");

namespace {

// Little-endian fields, byte by byte: neither the host's byte order nor
// alignment matters.
class Writer {
public:
    // The kind goes in first, which puts it at offset 0 and the first field at offset 4.
    explicit Writer(uint32_t kind) { put(kind); }

    // The argument's type sets the width on the wire: a uint32_t takes 4 bytes and FrameDone's
    // uint64_t takes 8. Changing a field's type in the header therefore moves everything after it.
    template <class T>
    void put(T v) {
        // Shifting the unsigned form gives the two's complement bytes of a negative value: -3
        // becomes fd ff ff ff.
        auto u = static_cast<std::make_unsigned_t<T>>(v);
        for (size_t i = 0; i < sizeof(T); i++) out_.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
    void text(const std::string& s, size_t limit) {
        // The limit counts bytes, so a cut can fall inside a multi-byte UTF-8 character.
        size_t n = std::min(s.size(), limit);
        out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Moves the buffer out, so it must be the last call on a Writer.
    std::vector<uint8_t> Take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

// Reads fields of a message whose length was checked against the kind's
// least length first, so no read passes its end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}

    template <class T>
    T at(size_t offset) const {
        std::make_unsigned_t<T> u = 0;
        // Rebuilds the value from its lowest byte up: d0 02 00 00 gives 0xd0 + 0x02 * 256 = 720.
        // The index is not checked here.
        for (size_t i = 0; i < sizeof(T); i++)
            u |= static_cast<std::make_unsigned_t<T>>(b_[offset + i]) << (8 * i);
        return static_cast<T>(u);
    }
    std::string TextFrom(size_t offset) const {
        // An offset equal to the size gives an empty text; a larger one would make the subtraction
        // wrap.
        return std::string(reinterpret_cast<const char*>(b_.data()) + offset, b_.size() - offset);
    }

private:
    std::span<const uint8_t> b_;
};

void fields(Writer& w, const Create& m) {
    w.put(m.Width), w.put(m.Height), w.put(m.Accent);
    w.text(m.Title, MaxTitle);
}
void fields(Writer& w, const Present& m) {
    w.put(m.Window), w.put(m.X), w.put(m.Y), w.put(m.W), w.put(m.H), w.put(m.Serial);
}
void fields(Writer& w, const Cursor& m) { w.put(m.Window), w.put(m.Shape); }
void fields(Writer& w, const Open& m) { w.text(m.Link, MaxLink); }
void fields(Writer& w, const Created& m) {
    w.put(m.Window), w.put(m.Width), w.put(m.Height), w.put(m.Stride), w.put(m.Rows), w.put(m.Scale);
}
void fields(Writer& w, const FrameDone& m) { w.put(m.Window), w.put(m.Time); }
void fields(Writer& w, const Pointer& m) { w.put(m.Window), w.put(m.X), w.put(m.Y), w.put(m.Buttons); }
void fields(Writer& w, const Key& m) { w.put(m.Window), w.put(m.Code), w.put(m.Value); }
// The flag is widened to a 4-byte 0 or 1; put cannot take a bool, which has no unsigned
// counterpart.
void fields(Writer& w, const Focus& m) { w.put(m.Window), w.put(uint32_t(m.Focused ? 1 : 0)); }
void fields(Writer& w, const Close& m) { w.put(m.Window); }
void fields(Writer& w, const Configure& m) {
    w.put(m.Window), w.put(m.Width), w.put(m.Height), w.put(m.Stride), w.put(m.Rows), w.put(m.Serial),
        w.put(m.Scale);
}
void fields(Writer& w, const Scroll& m) { w.put(m.Window), w.put(m.DX), w.put(m.DY); }
// SIZE_MAX means no cut, matching Unmarshal, which sets no limit on an Opened's text.
void fields(Writer& w, const Opened& m) { w.text(m.Error, SIZE_MAX); }

// The least length of each kind's message; 0 for an unknown kind.
size_t leastLength(uint32_t kind) {
    switch (kind) {
    // The kind and three 4-byte fields; an empty title adds nothing, so 16 bytes is a complete
    // Create.
    case KindCreate: return 16;
    case KindPresent: return 28;
    case KindCursor: return 12;
    case KindOpen: return 4;
    case KindCreated: return 28;
    // 4 for the kind, 4 for the window and 8 for the 64-bit time.
    case KindFrameDone: return 16;
    case KindPointer: return 20;
    case KindKey: return 16;
    case KindFocus: return 12;
    case KindClose: return 8;
    case KindConfigure: return 32;
    case KindScroll: return 16;
    case KindOpened: return 4;
    default: return 0;
    }
}

}  // namespace

uint32_t Kind(const Message& m) {
    return std::visit([](const auto& r) { return r.Kind(); }, m);
}

uint32_t WindowOf(const Message& m) {
    return std::visit(
        [](const auto& r) -> uint32_t {
            // Decided at compile time for each record type, so a new record with a Window field is
            // covered without a change here.
            if constexpr (requires { r.Window; }) return r.Window;
            else return 0;
        },
        m);
}

std::vector<uint8_t> Marshal(const Message& m) {
    return std::visit(
        [](const auto& r) {
            Writer w(r.Kind());
            fields(w, r);
            return w.Take();
        },
        m);
}

platform::Result<Message> Unmarshal(std::span<const uint8_t> b) {
    // The kind itself takes 4 bytes, so this check must come before the first read.
    if (b.size() < 4) return platform::Fail(ErrMalformed);
    Reader r(b);
    uint32_t kind = r.at<uint32_t>(0);
    size_t least = leastLength(kind);
    // Zero needs its own test, since no size is below it and an unknown kind would otherwise pass.
    if (least == 0 || b.size() < least) return platform::Fail(ErrMalformed);
    switch (kind) {
    case KindCreate:
        // Cannot wrap, because at least 16 bytes are known to be there. 272 bytes hold a title of
        // exactly 256 and pass; 273 are refused.
        if (b.size() - 16 > MaxTitle) return platform::Fail(ErrMalformed);
        return Create{r.at<uint32_t>(4), r.at<uint32_t>(8), r.at<uint32_t>(12), r.TextFrom(16)};
    case KindPresent:
        return Present{r.at<uint32_t>(4), r.at<int32_t>(8),   r.at<int32_t>(12),
                       r.at<int32_t>(16), r.at<int32_t>(20), r.at<uint32_t>(24)};
    case KindCursor: return Cursor{r.at<uint32_t>(4), r.at<uint32_t>(8)};
    case KindOpen:
        if (b.size() - 4 > MaxLink) return platform::Fail(ErrMalformed);
        return Open{r.TextFrom(4)};
    case KindCreated:
        return Created{r.at<uint32_t>(4),  r.at<uint32_t>(8),  r.at<uint32_t>(12),
                       r.at<uint32_t>(16), r.at<uint32_t>(20), r.at<uint32_t>(24)};
    case KindFrameDone: return FrameDone{r.at<uint32_t>(4), r.at<uint64_t>(8)};
    case KindPointer: return Pointer{r.at<uint32_t>(4), r.at<int32_t>(8), r.at<int32_t>(12), r.at<uint32_t>(16)};
    case KindKey: return Key{r.at<uint32_t>(4), r.at<uint32_t>(8), r.at<int32_t>(12)};
    case KindFocus: return Focus{r.at<uint32_t>(4), r.at<uint32_t>(8) != 0};
    case KindClose: return Close{r.at<uint32_t>(4)};
    case KindConfigure:
        return Configure{r.at<uint32_t>(4),  r.at<uint32_t>(8),  r.at<uint32_t>(12), r.at<uint32_t>(16),
                         r.at<uint32_t>(20), r.at<uint32_t>(24), r.at<uint32_t>(28)};
    case KindScroll: return Scroll{r.at<uint32_t>(4), r.at<int32_t>(8), r.at<int32_t>(12)};
    case KindOpened: return Opened{r.TextFrom(4)};
    }
    // Kinds missing from the switch were refused above by leastLength; a kind added there but not
    // here ends up refused too.
    return platform::Fail(ErrMalformed);
}

}  // namespace win
