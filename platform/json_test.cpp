/*
 * Checks the JSON templates in both directions by comparing Marshal output and Unmarshal results
 * with literal texts, error messages included. Sample structs live in an anonymous namespace
 * inside platform; that namespace is closed around the Fields and Codec specialisations, which
 * must be declared where they enclose platform::json, and before a test first instantiates Marshal
 * or Unmarshal for the type. One fully populated value, full(), and its text, fullJSON, serve as
 * the golden pair for writing and reading. Equality between records comes from the defaulted
 * operator==, so a new member joins the comparisons by itself but reaches the JSON only through
 * its Fields list.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

using namespace std::chrono;
namespace json = platform::json;

// ---------------------------------------------------------------- records

struct Inner {
    std::string Name;
    // Flagged omitEmpty in the Fields list while Name is not, so a default Inner writes as
    // {"name":""}.
    int32_t N = 0;
    bool operator==(const Inner&) const = default;
};

// Covers the built-in JSON forms with one member apiece. No field of its own list is flagged
// omitEmpty, so even a default value writes its complete set of keys.
struct Everything {
    std::string S;
    bool B = false;
    int8_t I8 = 0;
    uint8_t U8 = 0;
    int16_t I16 = 0;
    uint16_t U16 = 0;
    int32_t I32 = 0;
    uint32_t U32 = 0;
    int64_t I64 = 0;
    uint64_t U64 = 0;
    double D = 0;
    std::vector<uint8_t> Bytes;
    // A fixed array of bytes takes the list-of-numbers form, unlike the vector of bytes above,
    // which becomes base64 text.
    std::array<uint8_t, 6> MAC{};
    std::vector<std::string> List;
    std::map<std::string, int> M;
    std::optional<int> Opt;
    Time T{};
    // The type has to be qualified: the member is itself called Inner, and once declared it hides
    // the type name within the class. The two members after it qualify the type for the same
    // reason.
    platform::Inner Inner;
    std::vector<platform::Inner> Inners;
    std::optional<platform::Inner> Maybe;
    bool operator==(const Everything&) const = default;
};

// Every field left out when empty.
struct Sparse {
    std::string S;
    bool B = false;
    int64_t I = 0;
    double D = 0;
    std::vector<uint8_t> Bytes;
    std::vector<int> List;
    std::map<std::string, int> M;
    std::optional<int> Opt;
    // A zero count since the epoch is what IsEmpty treats as an absent time.
    Time T{};
    std::array<uint8_t, 2> Arr{};  // fixed-size: never empty
    bool operator==(const Sparse&) const = default;
};

}  // namespace
}  // namespace platform

using platform::json::Field;
using platform::json::omitEmpty;

// Picked up by the IsRecord concept through its member `list`. Without the specialisation, Write
// and Read for this type would stop at their static_assert.
template <>
struct platform::json::Fields<platform::Inner> {
    static constexpr auto list =
        std::make_tuple(Field("name", &Inner::Name), Field("n", &Inner::N, omitEmpty));
};

template <>
struct platform::json::Fields<platform::Everything> {
    using E = platform::Everything;
    // The order of this tuple is the order of keys in the output, so it has to agree with
    // fullJSON; the order of members in the struct plays no part.
    static constexpr auto list = std::make_tuple(
        Field("s", &E::S), Field("b", &E::B), Field("i8", &E::I8), Field("u8", &E::U8),
        Field("i16", &E::I16), Field("u16", &E::U16), Field("i32", &E::I32), Field("u32", &E::U32),
        Field("i64", &E::I64), Field("u64", &E::U64), Field("d", &E::D), Field("bytes", &E::Bytes),
        Field("mac", &E::MAC), Field("list", &E::List), Field("m", &E::M), Field("opt", &E::Opt),
        Field("t", &E::T), Field("inner", &E::Inner), Field("inners", &E::Inners),
        Field("maybe", &E::Maybe));
};

template <>
struct platform::json::Fields<platform::Sparse> {
    using S = platform::Sparse;
    // The flag on "arr" has no effect: for an array, IsEmpty looks at the length fixed by the
    // type, here 2, and not at the values.
    static constexpr auto list = std::make_tuple(
        Field("s", &S::S, omitEmpty), Field("b", &S::B, omitEmpty), Field("i", &S::I, omitEmpty),
        Field("d", &S::D, omitEmpty), Field("bytes", &S::Bytes, omitEmpty),
        Field("list", &S::List, omitEmpty), Field("m", &S::M, omitEmpty), Field("opt", &S::Opt, omitEmpty),
        Field("t", &S::T, omitEmpty), Field("arr", &S::Arr, omitEmpty));
};

// A custom text form: an IPv4 address as dotted text, a prefix as "a.b.c.d/n".
namespace platform {
namespace {
struct Addr {
    uint32_t V = 0;
    bool operator==(const Addr&) const = default;
};
struct Prefix {
    platform::Addr Addr;
    int Bits = 0;
    bool operator==(const Prefix&) const = default;
};
// Takes the octets from the top byte down: 0xc0a80101 gives 192, 168, 1, 1. The first shift needs
// no mask because only eight bits remain.
std::string addrText(Addr a) {
    return fmt::format("{}.{}.{}.{}", a.V >> 24, (a.V >> 16) & 255, (a.V >> 8) & 255, a.V & 255);
}
// Returns false with `out` untouched unless four numbers, each at most 255, make up the text.
bool parseAddr(std::string_view s, Addr& out) {
    unsigned a, b, c, d;
    char tail;
    // sscanf needs a terminating NUL, which a string_view into the input does not promise.
    std::string str(s);
    if (std::sscanf(str.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    out.V = a << 24 | b << 16 | c << 8 | d;
    return true;
}
// Places codec types in three positions: a plain field, an omitEmpty field and the elements of a
// list.
struct Route {
    Prefix Dest;
    Addr Via;
    std::vector<Addr> DNS;
    bool operator==(const Route&) const = default;
};
}  // namespace
}  // namespace platform

// Having both Write and Read with these signatures satisfies HasCodec, which is tested ahead of
// the record and built-in forms. Addr therefore needs no Fields list.
template <>
struct platform::json::Codec<platform::Addr> {
    static void Write(Writer& w, const platform::Addr& a) { w.String(platform::addrText(a)); }
    static void Read(Node n, platform::Addr& a) {
        std::string_view s;
        // GetString has already recorded the type error, so there is nothing to add here.
        if (!n.GetString(s)) return;
        // The codec supplies just the description; Fail puts the key path in front of it, as in
        // "dns[1]".
        if (!platform::parseAddr(s, a)) n.Fail(ErrValue, fmt::format("bad IPv4 address \"{}\"", s));
    }
    static bool IsEmpty(const platform::Addr& a) { return a.V == 0; }
};

template <>
struct platform::json::Codec<platform::Prefix> {
    static void Write(Writer& w, const platform::Prefix& p) {
        w.String(fmt::format("{}/{}", platform::addrText(p.Addr), p.Bits));
    }
    static void Read(Node n, platform::Prefix& p) {
        std::string_view s;
        if (!n.GetString(s)) return;
        auto slash = s.find('/');
        // Stays -1, outside the accepted 0 to 32, when there is no slash to read a length after.
        int bits = -1;
        if (slash != std::string_view::npos) bits = std::atoi(std::string(s.substr(slash + 1)).c_str());
        // The slash test has to come first: short-circuiting then keeps substr from being called
        // with npos as its length, which would pass the whole text to parseAddr.
        if (slash == std::string_view::npos || !platform::parseAddr(s.substr(0, slash), p.Addr) ||
            bits < 0 || bits > 32) {
            n.Fail(ErrValue, fmt::format("bad prefix \"{}\"", s));
            return;
        }
        p.Bits = bits;
    }
};

template <>
struct platform::json::Fields<platform::Route> {
    using R = platform::Route;
    // "dest" carries no flag, so a default Route still writes it, while "via" and "dns" disappear.
    static constexpr auto list = std::make_tuple(Field("dest", &R::Dest), Field("via", &R::Via, omitEmpty),
                                                 Field("dns", &R::DNS, omitEmpty));
};

// Embedding: the header's keys stand at the record's top level.
namespace platform {
namespace {
struct Header {
    std::string Type;
    int64_t Version = 0;
    bool operator==(const Header&) const = default;
};
// Header is a nested struct in C++ but has no key of its own in JSON; its type and version stand
// beside "keys".
struct Root {
    platform::Header Header;
    std::map<std::string, std::string> Keys;
    bool operator==(const Root&) const = default;
};
// SignedPart holds the text of a JSON value rather than a decoded form, so its spacing and number
// spelling survive reading and writing.
struct Envelope {
    json::Raw SignedPart;
    std::vector<std::string> Signatures;
};
// Two fields whose keys differ just in letter case, used to tell exact matching from folded
// matching.
struct CaseClash {
    int Lower = 0;
    int Upper = 0;
};
}  // namespace
}  // namespace platform

template <>
struct platform::json::Fields<platform::Header> {
    static constexpr auto list = std::make_tuple(Field("type", &platform::Header::Type),
                                                 Field("version", &platform::Header::Version));
};
template <>
struct platform::json::Fields<platform::Root> {
    // An embed entry has no key. WriteFields and ReadField recurse into Fields<Header>::list at
    // this point, which is why the header's keys come out before "keys".
    static constexpr auto list = std::make_tuple(platform::json::Embed(&platform::Root::Header),
                                                 Field("keys", &platform::Root::Keys));
};
template <>
struct platform::json::Fields<platform::Envelope> {
    static constexpr auto list = std::make_tuple(Field("signed", &platform::Envelope::SignedPart),
                                                 Field("signatures", &platform::Envelope::Signatures));
};
template <>
struct platform::json::Fields<platform::CaseClash> {
    // The order matters for the folded pass, which takes the first entry that matches: "Key" goes
    // to Lower.
    static constexpr auto list = std::make_tuple(Field("key", &platform::CaseClash::Lower),
                                                 Field("KEY", &platform::CaseClash::Upper));
};

namespace platform {
namespace {

// Builds a UTC instant from calendar parts. `ns` is the fraction of the second in nanoseconds, so
// 1000000 means one millisecond.
Time at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
    return Time{sys_days{year(y) / month(m) / day(d)} + hours(hh) + minutes(mm) + seconds(ss) +
                nanoseconds(ns)};
}

// The integers sit at a limit of their type, so a round trip through too narrow a conversion would
// change them. A new member of Everything needs a value here, a Fields entry and a place in
// fullJSON.
Everything full() {
    Everything e;
    e.S = "text";
    e.B = true;
    e.I8 = -128;
    e.U8 = 255;
    e.I16 = -32768;
    e.U16 = 65535;
    e.I32 = std::numeric_limits<int32_t>::min();
    e.U32 = std::numeric_limits<uint32_t>::max();
    e.I64 = std::numeric_limits<int64_t>::min();
    e.U64 = std::numeric_limits<uint64_t>::max();
    e.D = 1.5;
    // Five bytes leave a group of two, so the text ends in one "=" of padding. The bytes 254, 255
    // encode as "/v8=", whose slash belongs to the standard alphabet and not the URL one.
    e.Bytes = {0, 1, 2, 254, 255};
    e.MAC = {0x02, 0, 0, 0xaa, 0xbb, 0xff};
    e.List = {"a", "b"};
    // Listed out of order on purpose: the output must follow byte order, where "Mid" precedes
    // "alpha" because capitals sort before small letters.
    e.M = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
    e.Opt = 7;
    e.T = at(2026, 12, 15, 11, 16, 16);
    e.Inner = {"in", 3};
    // The first element has N at zero and so loses its "n" key, while the second keeps it.
    e.Inners = {{"x", 0}, {"y", 1}};
    e.Maybe = Inner{"m", 0};
    return e;
}

// Adjacent raw literals join into one string with nothing between them, so the pieces must carry
// their own commas. The comparison is byte for byte, key order included.
const char fullJSON[] =
    R"({"s":"text","b":true,"i8":-128,"u8":255,"i16":-32768,"u16":65535,)"
    R"("i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,)"
    R"("d":1.5,"bytes":"AAEC/v8=","mac":[2,0,0,170,187,255],"list":["a","b"],)"
    R"("m":{"Mid":3,"alpha":2,"zeta":1},"opt":7,"t":"2026-12-15T11:16:16Z",)"
    R"("inner":{"name":"in","n":3},"inners":[{"name":"x"},{"name":"y","n":1}],"maybe":{"name":"m"}})";

// ---------------------------------------------------------------- writing

TEST(JSONWrite, GoldenCompact) { EXPECT_EQ(json::Marshal(full()), fullJSON); }

// The inner record still drops "n": the flag belongs to Inner's own list, whichever record holds
// it. The zero time is expected as the first instant of year 1.
TEST(JSONWrite, ZeroValuesNotOmittedUnlessFlagged) {
    EXPECT_EQ(json::Marshal(Everything{}),
              R"({"s":"","b":false,"i8":0,"u8":0,"i16":0,"u16":0,"i32":0,"u32":0,"i64":0,"u64":0,)"
              R"("d":0,"bytes":"","mac":[0,0,0,0,0,0],"list":[],"m":{},"opt":null,)"
              R"("t":"0001-01-01T00:00:00Z","inner":{"name":""},"inners":[],"maybe":null})");
}

TEST(JSONWrite, OmitEmpty) {
    EXPECT_EQ(json::Marshal(Sparse{}), R"({"arr":[0,0]})");
    Sparse s;
    s.S = "x";
    s.B = true;
    s.I = -1;
    s.D = 0.25;
    s.Bytes = {1};
    // One element that is zero still makes a non-empty list. The map below makes the same point,
    // since emptiness looks at the container and not at its contents.
    s.List = {0};
    s.M = {{"k", 0}};
    s.Opt = 0;  // present, even though zero
    // One million nanoseconds print as .001, without trailing zeros.
    s.T = at(2026, 1, 1, 0, 0, 0, 1000000);
    EXPECT_EQ(json::Marshal(s),
              R"({"s":"x","b":true,"i":-1,"d":0.25,"bytes":"AQ==","list":[0],"m":{"k":0},"opt":0,)"
              R"("t":"2026-01-01T00:00:00.001Z","arr":[0,0]})");
}

// Covers comma placement when fields are left out: "arr" follows "m" directly and nothing trails
// the last member.
TEST(JSONWrite, GoldenIndent) {
    Sparse s;
    s.List = {1, 2};
    s.M = {{"b", 1}, {"a", 2}};
    EXPECT_EQ(json::MarshalIndent(s),
              "{\n"
              "  \"list\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"m\": {\n"
              "    \"a\": 2,\n"
              "    \"b\": 1\n"
              "  },\n"
              "  \"arr\": [\n"
              "    0,\n"
              "    0\n"
              "  ]\n"
              "}");
    // Empty containers must stay closed on one line, with no line break between the brackets.
    Everything e;
    std::string text = json::MarshalIndent(e);
    EXPECT_NE(text.find("\"list\": [],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"m\": {},\n"), std::string::npos) << text;
    EXPECT_EQ(json::MarshalIndent(std::vector<int>{}), "[]");
    // The indent text is repeated per level, so a tab works as well as spaces. N is zero here, so
    // "name" is the last member and takes no comma.
    EXPECT_EQ(json::MarshalIndent(std::map<std::string, Inner>{{"a", {"n", 0}}}, "\t"),
              "{\n\t\"a\": {\n\t\t\"name\": \"n\"\n\t}\n}");
}

TEST(JSONWrite, StringEscapes) {
    EXPECT_EQ(json::Marshal(std::string("a\"b\\c/d")), R"("a\"b\\c/d")");
    EXPECT_EQ(json::Marshal(std::string("\n\r\t\b\f\x01\x1f\x7f")), R"("\n\r\t\b\f\u0001\u001f)"
                                                                     "\x7f\"");
    // Characters special to HTML are written plainly.
    EXPECT_EQ(json::Marshal(std::string("<&>")), R"("<&>")");
    EXPECT_EQ(json::Marshal(std::string("caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80")),
              "\"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\"");
    // U+2028 and U+2029 are escaped, although the other non-ASCII text above is written as it is.
    EXPECT_EQ(json::Marshal(std::string("\xe2\x80\xa8\xe2\x80\xa9")), R"("\u2028\u2029")");
    // Invalid UTF-8: each bad byte becomes U+FFFD, so the output stays valid.
    EXPECT_EQ(json::Marshal(std::string("a\xff" "b\xc3")), R"("a\ufffdb\ufffd")");
    EXPECT_EQ(json::Marshal(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")");  // surrogate
    EXPECT_EQ(json::Marshal(std::string("\xc0\xaf")), R"("\ufffd\ufffd")");          // overlong
    // The explicit length is needed: built from the pointer alone, the string would end at the NUL
    // and be empty.
    EXPECT_EQ(json::Marshal(std::string("\0x", 2)), R"("\u0000x")");
}

// Pins the switch between plain and exponent notation: 1e20 is written out and 1e21 is not;
// 0.000001 is written out and 1e-7 is not.
TEST(JSONWrite, Numbers) {
    EXPECT_EQ(json::Marshal(1.0), "1");
    EXPECT_EQ(json::Marshal(-0.5), "-0.5");
    EXPECT_EQ(json::Marshal(0.1), "0.1");
    EXPECT_EQ(json::Marshal(100.0), "100");
    EXPECT_EQ(json::Marshal(1e20), "100000000000000000000");
    EXPECT_EQ(json::Marshal(1e21), "1e+21");
    EXPECT_EQ(json::Marshal(0.000001), "0.000001");
    EXPECT_EQ(json::Marshal(1e-7), "1e-7");
    EXPECT_EQ(json::Marshal(1.2345e-300), "1.2345e-300");
    EXPECT_EQ(json::Marshal(std::nan("")), "null");
    // A float is widened to double before it is written, so the digits are those that identify the
    // widened value, not the shorter "0.1".
    EXPECT_EQ(json::Marshal(float(0.1f)), "0.10000000149011612");
    // uint8_t may be a character type to the compiler, yet it must come out as a number.
    EXPECT_EQ(json::Marshal(uint8_t(200)), "200");
    EXPECT_EQ(json::Marshal(int16_t(-3)), "-3");
}

TEST(JSONWrite, CustomCodecs) {
    Route r{{{0x0a000000}, 8}, {0x0a000001}, {{0x08080808}, {0x01010101}}};
    EXPECT_EQ(json::Marshal(r), R"({"dest":"10.0.0.0/8","via":"10.0.0.1","dns":["8.8.8.8","1.1.1.1"]})");
    EXPECT_EQ(json::Marshal(Route{}), R"({"dest":"0.0.0.0/0"})");  // codec's IsEmpty honoured
}

TEST(JSONWrite, RawAndEmbed) {
    Envelope env{{R"({"b" : 1})"}, {"s1"}};
    // The spaces around the colon survive in otherwise compact output, since the raw text is not
    // reformatted.
    EXPECT_EQ(json::Marshal(env), R"({"signed":{"b" : 1},"signatures":["s1"]})");
    // Empty raw text has to become null; writing nothing after the key would give invalid JSON.
    EXPECT_EQ(json::Marshal(Envelope{}), R"({"signed":null,"signatures":[]})");
    Root root{{"root", 3}, {{"k2", "v2"}, {"k1", "v1"}}};
    EXPECT_EQ(json::Marshal(root), R"({"type":"root","version":3,"keys":{"k1":"v1","k2":"v2"}})");
}

// ---------------------------------------------------------------- reading

TEST(JSONRead, GoldenRoundTrip) {
    auto r = json::Unmarshal<Everything>(fullJSON);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, full());
    // Writing the decoded value again must reproduce the input exactly, which ties reader and
    // writer to the same text.
    EXPECT_EQ(json::Marshal(*r), fullJSON);
    auto s = json::Unmarshal<Sparse>(R"({"arr":[0,0]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Sparse{});
}

TEST(JSONRead, KeysMatchWithoutLetterCase) {
    auto r = json::Unmarshal<Inner>(R"({"NAME":"a","N":5})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Inner{"a", 5}));
    // Assigns a freshly built record, so nothing carries over from the read before.
    r = json::Unmarshal<Inner>(R"({"nAmE":"b"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name, "b");
    // An exact match is preferred over a case-folded one.
    auto c = json::Unmarshal<CaseClash>(R"({"KEY":1,"key":2})");
    // An exact pass runs over the list before a folded one. With folding alone both keys would
    // land in Lower and Upper would stay 0.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Lower, 2);
    EXPECT_EQ(c->Upper, 1);
    c = json::Unmarshal<CaseClash>(R"({"Key":5})");  // folds to the first declared
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Lower, 5);
    EXPECT_EQ(c->Upper, 0);
    // Only ASCII letters fold: the Kelvin sign is not 'k'.
    auto k = json::Unmarshal<CaseClash>("{\"\xe2\x84\xaa" "ey\":5}");
    // The read succeeds because the key is simply unknown, which lenient mode ignores.
    ASSERT_TRUE(k);
    EXPECT_EQ(k->Lower, 0);
    // Map keys are data: kept as written.
    auto m = json::Unmarshal<std::map<std::string, int>>(R"({"A":1,"a":2})");
    ASSERT_TRUE(m);
    // Folding applies to field names of records, so these two entries must not merge.
    EXPECT_EQ(m->size(), 2u);
}

TEST(JSONRead, UnknownKeysIgnored) {
    auto r = json::Unmarshal<Inner>(R"({"extra":{"deep":[1,2,{"x":null}]},"name":"a","more":1})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Name, "a");
}

TEST(JSONRead, StrictRefusesUnknownKeys) {
    auto r = json::UnmarshalStrict<Inner>(R"({"name":"a","color":"red"})");
    ASSERT_FALSE(r);
    // The kind is checked apart from the message: callers can match on ErrUnknownKey while the
    // text names the offending key.
    EXPECT_TRUE(r.error().Is(json::ErrUnknownKey));
    EXPECT_EQ(r.error().Message(), R"(json: unknown key "color")");
    // Still case-insensitive, still only the first value.
    auto ok = json::UnmarshalStrict<Inner>(R"({"Name":"a","N":2} {"junk")");
    // The unterminated object after the first value is no obstacle, even in strict mode.
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(*ok, (Inner{"a", 2}));
    // Nested records are strict too; map keys are not fields.
    auto nested = json::UnmarshalStrict<Everything>(R"({"inner":{"name":"x","nn":1}})");
    // Strictness belongs to the document rather than to the top record, so it reaches nested
    // records, and the message gives the full path.
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().Message(), R"(json: unknown key "inner.nn")");
    auto inList = json::UnmarshalStrict<Everything>(R"({"inners":[{"name":"x"},{"bad":1}]})");
    ASSERT_FALSE(inList);
    EXPECT_EQ(inList.error().Message(), R"(json: unknown key "inners[1].bad")");
    EXPECT_TRUE(json::UnmarshalStrict<Everything>(R"({"m":{"anything":1}})"));
    // Lenient mode takes the same input.
    EXPECT_TRUE(json::Unmarshal<Inner>(R"({"name":"a","color":"red"})"));
}

// A number's spelling decides whether it is an integer: 1e2 is refused for a uint8 although it
// equals 100. Errors at the top value have no path, so their messages omit the key part.
TEST(JSONRead, WrongTypesNameTheKey) {
    struct Case {
        const char* In;
        const char* Message;
    } cases[] = {
        {R"({"s":5})", R"(json: key "s": expected a string, found number 5)"},
        {R"({"b":"true"})", R"(json: key "b": expected true or false, found a string)"},
        {R"({"i32":"1"})", R"(json: key "i32": expected an integer, found a string)"},
        {R"({"i32":1.5})", R"(json: key "i32": expected an integer, found number 1.5)"},
        {R"({"u8":1e2})", R"(json: key "u8": expected an integer, found number 1e2)"},
        {R"({"d":true})", R"(json: key "d": expected a number, found true)"},
        {R"({"list":"a"})", R"(json: key "list": expected a list, found a string)"},
        {R"({"list":["a",1]})", R"(json: key "list[1]": expected a string, found number 1)"},
        {R"({"m":[]})", R"(json: key "m": expected an object, found a list)"},
        {R"({"m":{"x":"1"}})", R"(json: key "m.x": expected an integer, found a string)"},
        {R"({"inner":{"n":{}}})", R"(json: key "inner.n": expected an integer, found an object)"},
        {R"({"inners":[{"name":false}]})", R"(json: key "inners[0].name": expected a string, found false)"},
        {R"({"mac":[1,2,3]})", R"(json: key "mac": expected a list of 6 values, found 3)"},
        {R"({"mac":"AQIDBAUG"})", R"(json: key "mac": expected a list, found a string)"},
        {R"({"bytes":[1,2]})", R"(json: key "bytes": expected a string, found a list)"},
        {R"({"t":12})", R"(json: key "t": expected a string, found number 12)"},
        {R"([1])", R"(json: expected an object, found a list)"},
        {R"("x")", R"(json: expected an object, found a string)"},
    };
    for (const auto& c : cases) {
        auto r = json::Unmarshal<Everything>(c.In);
        // ASSERT rather than EXPECT, because the lines below call error(), which has meaning just
        // for a failed result.
        ASSERT_FALSE(r) << c.In;
        EXPECT_TRUE(r.error().Is(json::ErrType)) << c.In;
        EXPECT_EQ(r.error().Message(), c.Message) << c.In;
    }
}

// The bad values mostly lie one step past a limit. A negative number for an unsigned field counts
// as a range error, not a type error, and the message quotes the digits from the input, even those
// that no 64-bit integer can hold.
TEST(JSONRead, IntegersAreRangeChecked) {
    struct Case {
        const char* In;
        const char* Message;
    } cases[] = {
        {R"({"u8":256})", R"(json: key "u8": number 256 out of range for uint8)"},
        {R"({"u8":-1})", R"(json: key "u8": number -1 out of range for uint8)"},
        {R"({"i8":128})", R"(json: key "i8": number 128 out of range for int8)"},
        {R"({"i8":-129})", R"(json: key "i8": number -129 out of range for int8)"},
        {R"({"u16":70000})", R"(json: key "u16": number 70000 out of range for uint16)"},
        {R"({"i16":-32769})", R"(json: key "i16": number -32769 out of range for int16)"},
        {R"({"u32":4294967296})", R"(json: key "u32": number 4294967296 out of range for uint32)"},
        {R"({"i32":2147483648})", R"(json: key "i32": number 2147483648 out of range for int32)"},
        {R"({"i64":9223372036854775808})",
         R"(json: key "i64": number 9223372036854775808 out of range for int64)"},
        {R"({"i64":-9223372036854775809})",
         R"(json: key "i64": number -9223372036854775809 out of range for int64)"},
        {R"({"u64":18446744073709551616})",
         R"(json: key "u64": number 18446744073709551616 out of range for uint64)"},
        {R"({"u64":-1})", R"(json: key "u64": number -1 out of range for uint64)"},
        {R"({"mac":[1,2,3,4,5,300]})", R"(json: key "mac[5]": number 300 out of range for uint8)"},
    };
    for (const auto& c : cases) {
        auto r = json::Unmarshal<Everything>(c.In);
        ASSERT_FALSE(r) << c.In;
        EXPECT_TRUE(r.error().Is(json::ErrRange)) << c.In;
        EXPECT_EQ(r.error().Message(), c.Message) << c.In;
    }
    // The limits themselves must be accepted, and "d":-5 shows that integer text is valid for a
    // double.
    auto edges = json::Unmarshal<Everything>(
        R"({"i8":-128,"u8":255,"i64":-9223372036854775808,"u64":18446744073709551615,"d":-5})");
    ASSERT_TRUE(edges) << edges.error().Message();
    EXPECT_EQ(edges->I8, -128);
    EXPECT_EQ(edges->U64, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(edges->D, -5.0);
    EXPECT_EQ(json::Unmarshal<double>("1e308").value(), 1e308);
    EXPECT_FALSE(json::Unmarshal<double>("1e999"));  // not a finite number
}

TEST(JSONRead, OmittedFieldsKeepTheirValues) {
    Everything e = full();
    // UnmarshalInto works on the object passed in, so keys missing from the input leave the rest
    // of `e` as full() made it.
    ASSERT_TRUE(json::UnmarshalInto(R"({"s":"new"})", e));
    Everything want = full();
    want.S = "new";
    EXPECT_EQ(e, want);
    auto r = json::Unmarshal<Everything>("{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Everything{});
}

TEST(JSONRead, NullHandling) {
    Everything e = full();
    // Null takes two routes in Read: optionals, vectors and maps are cleared, while the remaining
    // kinds here, the fixed array among them, return before their value is touched.
    ASSERT_TRUE(json::UnmarshalInto(
        R"({"s":null,"i32":null,"inner":null,"t":null,"mac":null,"opt":null,"maybe":null,"list":null,"m":null,"bytes":null})",
        e));
    EXPECT_EQ(e.S, "text");  // null leaves plain values alone
    EXPECT_EQ(e.Inner, full().Inner);
    EXPECT_EQ(e.T, full().T);
    EXPECT_EQ(e.MAC, full().MAC);
    EXPECT_FALSE(e.Opt);  // and clears optionals, lists and maps
    EXPECT_FALSE(e.Maybe);
    EXPECT_TRUE(e.List.empty());
    EXPECT_TRUE(e.M.empty());
    EXPECT_TRUE(e.Bytes.empty());
    auto o = json::Unmarshal<Everything>(R"({"opt":0,"maybe":{"n":2}})");
    ASSERT_TRUE(o);
    // Zero is a present value: this comparison would be false for an absent optional.
    EXPECT_EQ(o->Opt, 0);
    // The optional was absent, so Read creates a default Inner first and then fills in the one key
    // given.
    EXPECT_EQ(o->Maybe, (Inner{"", 2}));
}

TEST(JSONRead, ReadingGoesOnAfterAnError) {
    // As a lenient reader does: a type error is reported, but what did decode is kept.
    std::map<std::string, Inner> reg;
    // Holds two type errors, at "b.name" and "c.n". The read reports the first and carries on to
    // "d".
    Status st = json::UnmarshalInto(R"({"a":{"name":"A"},"b":{"name":7},"c":{"name":"C","n":"x"},"d":{"name":"D"}})", reg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), R"(json: key "b.name": expected a string, found number 7)");
    // Entry "b" is counted because an element is inserted after reading whether or not its fields
    // decoded. The size is asserted first since operator[] below would quietly create a missing
    // entry.
    ASSERT_EQ(reg.size(), 4u);
    EXPECT_EQ(reg["a"].Name, "A");
    EXPECT_EQ(reg["c"].Name, "C");
    EXPECT_EQ(reg["d"].Name, "D");
    // A syntax error leaves the target untouched.
    std::map<std::string, Inner> untouched{{"keep", {}}};
    // Parsing covers the complete value before Read is called, so entry "a" never reaches the map
    // although it is well formed.
    EXPECT_FALSE(json::UnmarshalInto(R"({"a":{"name":"A"},)", untouched));
    EXPECT_EQ(untouched.size(), 1u);
}

TEST(JSONRead, Base64Bytes) {
    auto r = json::Unmarshal<Everything>(R"({"bytes":"AAEC/v8="})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Bytes, (std::vector<uint8_t>{0, 1, 2, 254, 255}));
    // Empty text is valid base64 and gives an empty list.
    EXPECT_TRUE(json::Unmarshal<Everything>(R"({"bytes":""})"));
    // In turn: a group missing its padding, a character outside the alphabet, and more data after
    // padding.
    for (const char* bad : {R"({"bytes":"AAE"})", R"({"bytes":"A!=="})", R"({"bytes":"AA==AA=="})"}) {
        auto b = json::Unmarshal<Everything>(bad);
        ASSERT_FALSE(b) << bad;
        EXPECT_TRUE(b.error().Is(json::ErrValue));
    }
    EXPECT_EQ(json::Unmarshal<Everything>(R"({"bytes":"A!=="})").error().Message(),
              R"(json: key "bytes": base64: invalid character '!' at offset 1)");
}

TEST(JSONRead, ByteArrays) {
    auto r = json::Unmarshal<Everything>(R"({"mac":[2,0,0,170,187,255]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MAC, (std::array<uint8_t, 6>{2, 0, 0, 170, 187, 255}));
    // Seven values for six places are refused by the same length check that catches too few,
    // before an element is stored.
    EXPECT_FALSE(json::Unmarshal<Everything>(R"({"mac":[1,2,3,4,5,6,7]})"));
}

TEST(JSONRead, Times) {
    auto r = json::Unmarshal<Everything>(R"({"t":"2026-12-15T13:16:16.5+02:00"})");
    ASSERT_TRUE(r);
    // The offset is taken off: 13:16:16.5 at +02:00 is 11:16:16.5 UTC, which is also how it is
    // written back.
    EXPECT_EQ(r->T, at(2026, 12, 15, 11, 16, 16, 500000000));
    EXPECT_EQ(json::Marshal(r->T), R"("2026-12-15T11:16:16.5Z")");
    auto zero = json::Unmarshal<Everything>(R"({"t":"0001-01-01T00:00:00Z"})");
    ASSERT_TRUE(zero);
    // Counterpart of the writer's rule: the year 1 text reads back as the zero Time.
    EXPECT_EQ(zero->T, Time{});
    auto bad = json::Unmarshal<Everything>(R"({"t":"yesterday"})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(json::ErrValue));
    EXPECT_EQ(bad.error().Message(), R"(json: key "t": time: not RFC 3339 text: "yesterday")");
    // Other durations of the system clock work too.
    auto secs = json::Unmarshal<std::chrono::sys_seconds>(R"("2026-12-15T11:16:16.9Z")");
    ASSERT_TRUE(secs);
    // Converting to whole seconds drops the .9 instead of rounding up to 17.
    EXPECT_EQ(json::Marshal(*secs), R"("2026-12-15T11:16:16Z")");
}

TEST(JSONRead, OnlyTheFirstValueIsRead) {
    // What follows the value may be another value, plain junk, a stray brace, a cut-off object or
    // bytes that are not UTF-8. Leading white space is skipped.
    for (const char* in : {R"({"name":"a"} {"name":"b"})", R"({"name":"a"}garbage)", R"({"name":"a"}})",
                           "{\"name\":\"a\"}\n{\"name\":", "  \n{\"name\":\"a\"}\x01\xff"}) {
        auto r = json::Unmarshal<Inner>(in);
        ASSERT_TRUE(r) << in << ": " << r.error().Message();
        EXPECT_EQ(r->Name, "a");
    }
    EXPECT_EQ(json::Unmarshal<int>("12 34").value(), 12);
    EXPECT_EQ(json::Unmarshal<bool>("true false").value(), true);
    EXPECT_EQ(json::Unmarshal<std::vector<int>>("[1,2][3]").value(), (std::vector<int>{1, 2}));
    EXPECT_EQ(json::Unmarshal<std::string>(R"("a"b)").value(), "a");
    // JSON numbers have no leading zeros: "01" is the number 0, then more input.
    EXPECT_EQ(json::Unmarshal<int>("01").value(), 0);
    // The number ends at the first character that cannot continue it, here "x".
    EXPECT_EQ(json::Unmarshal<json::Raw>("-0.5e3x").value().Text, "-0.5e3");
}

TEST(JSONRead, SyntaxErrors) {
    // Inputs such as "[1,]" and "tru" would also be the wrong type for Inner, but parsing comes
    // first, so the syntax error is the one reported.
    for (const char* in : {"", "   ", "{", R"({"name":})", R"({"name" "a"})", "[1,]", "tru", "{'a':1}",
                           R"({"a":1,})", "nul", "\"unterminated", "\"bad \\x escape\"",
                           "\"tab\tinside\"", "\"\xff\""}) {
        auto r = json::Unmarshal<Inner>(in);
        ASSERT_FALSE(r) << in;
        EXPECT_TRUE(r.error().Is(json::ErrSyntax)) << in << ": " << r.error().Message();
        // rfind limited to position 0 is a starts-with test.
        EXPECT_EQ(r.error().Message().rfind("json: ", 0), 0u) << r.error().Message();
    }
}

TEST(JSONRead, StringsAreDecoded) {
    auto r = json::Unmarshal<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    auto keys = json::Unmarshal<Inner>(R"({"n\u0061me":"x"})");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->Name, "x");
}

TEST(JSONRead, DuplicateKeysLastWins) {
    auto r = json::Unmarshal<Inner>(R"({"name":"a","NAME":"b","n":1,"n":2})");
    ASSERT_TRUE(r);
    // Members are applied in input order, so "NAME" overwrites the value from "name" even though
    // it matches just by folding.
    EXPECT_EQ(*r, (Inner{"b", 2}));
}

TEST(JSONRead, CustomCodecs) {
    auto r = json::Unmarshal<Route>(R"({"dest":"192.168.1.0/24","via":"192.168.1.1","dns":["9.9.9.9"]})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Dest, (Prefix{{0xc0a80100}, 24}));
    EXPECT_EQ(r->Via, Addr{0xc0a80101});
    EXPECT_EQ(r->DNS, std::vector<Addr>{Addr{0x09090909}});
    auto bad = json::Unmarshal<Route>(R"({"dest":"10.0.0.0/8","dns":["9.9.9.9","9.9.9.999"]})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(json::ErrValue));
    // The good first address does not hide the bad second one, and the index comes from the node's
    // path, not from the codec.
    EXPECT_EQ(bad.error().Message(), R"(json: key "dns[1]": bad IPv4 address "9.9.9.999")");
    auto type = json::Unmarshal<Route>(R"({"dest":10})");
    ASSERT_FALSE(type);
    // This error comes from GetString inside the Prefix codec, so custom forms share the wording
    // of plain strings.
    EXPECT_EQ(type.error().Message(), R"(json: key "dest": expected a string, found number 10)");
    Route rt{{{1}, 1}, {}, {}};
    EXPECT_EQ(json::Unmarshal<Route>(json::Marshal(rt)).value(), rt);
}

TEST(JSONRead, RawKeepsTheExactBytes) {
    const char* in = R"({ "signed" :  {"b" : 1,  "a":[1, 2.50, "x\"y"], "t":"\u00e9"} , "signatures":["s"]})";
    auto env = json::Unmarshal<Envelope>(in);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->SignedPart.Text, R"({"b" : 1,  "a":[1, 2.50, "x\"y"], "t":"\u00e9"})");
    EXPECT_EQ(env->Signatures, std::vector<std::string>{"s"});
    // Scalars and arrays too, at any position.
    struct Case {
        const char* In;
        const char* Raw;
    } cases[] = {
        {R"({"signed":"a\\\"b"})", R"("a\\\"b")"}, {R"({"signed":-1.5e+3,"x":1})", "-1.5e+3"},
        {R"({"signed":null})", "null"},             {R"({"signed":true})", "true"},
        {R"({"signed":[ ]})", "[ ]"},               {R"({"x":[{}],"signed":{"a":{"b":[]}}})", R"({"a":{"b":[]}})"},
        {"{\"signed\"\t:\n[1,\n2]\n}", "[1,\n2]"},
    };
    // The null case yields the text "null": Read tests for Raw ahead of its null handling, so the
    // value is captured rather than left alone.
    for (const auto& c : cases) {
        auto e = json::Unmarshal<Envelope>(c.In);
        ASSERT_TRUE(e) << c.In;
        EXPECT_EQ(e->SignedPart.Text, c.Raw) << c.In;
    }
    EXPECT_EQ(json::Unmarshal<json::Raw>(" \t[1, 2] x").value().Text, "[1, 2]");
    // A leading byte order mark is skipped and does not become part of the raw text.
    EXPECT_EQ(json::Unmarshal<json::Raw>("\xEF\xBB\xBF{\"a\":1}").value().Text, "{\"a\":1}");
    EXPECT_EQ(json::Unmarshal<json::Raw>("12").value().Text, "12");
}

TEST(JSONRead, EmbeddedHeader) {
    auto r = json::Unmarshal<Root>(R"({"Type":"root","VERSION":4,"keys":{"id":"hex"},"expires":"x"})");
    ASSERT_TRUE(r) << r.error().Message();
    // Header keys match without regard to case like direct ones, and the unknown "expires" is
    // ignored.
    EXPECT_EQ(*r, (Root{{"root", 4}, {{"id", "hex"}}}));
    auto strict = json::UnmarshalStrict<Root>(R"({"type":"root","version":4,"expires":"x"})");
    ASSERT_FALSE(strict);
    // Strict mode accepts "type" and "version" through the embed entry, leaving "expires" as the
    // unknown key.
    EXPECT_EQ(strict.error().Message(), R"(json: unknown key "expires")");
}

TEST(JSONRead, TopLevelContainers) {
    EXPECT_EQ(json::Unmarshal<std::vector<std::vector<int>>>("[[1],[],[2,3]]").value(),
              (std::vector<std::vector<int>>{{1}, {}, {2, 3}}));
    // vector<bool> hands out proxy objects, so Read fills a separate bool and then appends it
    // instead of reading into an element in place.
    EXPECT_EQ(json::Unmarshal<std::vector<bool>>("[true,false]").value(), (std::vector<bool>{true, false}));
    auto m = json::Unmarshal<std::map<std::string, Inner>>(R"({"b":{"name":"B"},"a":{"name":"A","n":1}})");
    ASSERT_TRUE(m);
    // The map orders its keys, so "a" comes first although the input began with "b".
    EXPECT_EQ(json::Marshal(*m), R"({"a":{"name":"A","n":1},"b":{"name":"B"}})");
    EXPECT_EQ(json::Marshal(std::vector<Inner>{}), "[]");
}

TEST(JSONRead, DeepNestingIsRefusedNotCrashing) {
    for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
        // From one level past the limit to a million levels. The containers are left unclosed, so
        // ErrTooDeep must be raised on the way down, before the end of input could be reported as
        // a syntax error.
        for (size_t depth : {size_t(json::maxDepth + 1), size_t(100000), size_t(1000000)}) {
            std::string in;
            for (size_t i = 0; i < depth; ++i) in += open;
            auto r = json::Unmarshal<json::Raw>(in);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(json::ErrTooDeep)) << r.error().Message();
            // The target type makes no difference, since the limit is applied while parsing.
            EXPECT_FALSE(json::Unmarshal<Everything>(in));
        }
    }
    // Exactly maxDepth levels are fine.
    std::string ok(json::maxDepth, '[');
    ok += std::string(json::maxDepth, ']');
    auto r = json::Unmarshal<json::Raw>(ok);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Text, ok);
    // Deep input in an ignored key is skipped without trouble.
    std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"name\":\"n\"}";
    // The 200 lists plus the outer object make 201 levels, within the limit of 256, which counts
    // for ignored values too.
    EXPECT_EQ(json::Unmarshal<Inner>(deep).value().Name, "n");
}

TEST(JSONRead, DocumentWalk) {
    // The nodes below are handles into this document, so `doc` has to stay alive as long as they
    // are used.
    auto doc = json::Document::Parse(R"({"a":[1,"x",null],"b":{}})");
    ASSERT_TRUE(doc);
    json::Node root = doc->Root();
    EXPECT_EQ(root.Type(), json::Type::Object);
    EXPECT_EQ(root.Size(), 2u);
    json::Node a = root.First();
    EXPECT_EQ(a.Key(), "a");
    EXPECT_EQ(a.Size(), 3u);
    EXPECT_EQ(a.First().Next().Path(), "a[1]");
    EXPECT_TRUE(a.First().Next().Next().IsNull());
    // Stepping past the last element gives an empty Node, which tests false; the `for` loops in
    // Read end this way.
    EXPECT_FALSE(a.First().Next().Next().Next());
    EXPECT_EQ(a.Next().Key(), "b");
    EXPECT_EQ(a.Next().RawText(), "{}");
    // An empty object has no first member, so a loop over it runs zero times.
    EXPECT_FALSE(a.Next().First());
    EXPECT_EQ(json::TypeName(a.Type()), "array");
    // Walking and asking for types records no error; a failed Get or Expect call, or Fail, would.
    EXPECT_TRUE(doc->Err());
}

}  // namespace
}  // namespace platform
