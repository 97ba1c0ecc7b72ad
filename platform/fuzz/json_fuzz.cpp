// Fuzz target: arbitrary bytes through the JSON reader, into a record with
// every supported kind of field, lenient and strict. Whatever decodes must
// write back and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"

namespace {

struct Inner {
    std::string name;
    int32_t n = 0;
    bool operator==(const Inner&) const = default;
};

struct Record {
    std::string s;
    bool b = false;
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 6> mac{};
    std::vector<std::string> list;
    std::map<std::string, Inner> m;
    std::optional<int> opt;
    platform::Time t{};
    std::vector<Inner> inners;
    platform::json::Raw raw;
    bool operator==(const Record&) const = default;
};

}  // namespace

template <>
struct platform::json::Fields<Inner> {
    static constexpr auto list = std::make_tuple(Field("name", &Inner::name), Field("n", &Inner::n, OmitEmpty));
};

template <>
struct platform::json::Fields<Record> {
    static constexpr auto list = std::make_tuple(
        Field("s", &Record::s), Field("b", &Record::b, OmitEmpty), Field("i8", &Record::i8),
        Field("u16", &Record::u16), Field("i64", &Record::i64), Field("u64", &Record::u64),
        Field("bytes", &Record::bytes, OmitEmpty), Field("mac", &Record::mac), Field("list", &Record::list),
        Field("m", &Record::m, OmitEmpty), Field("opt", &Record::opt, OmitEmpty), Field("t", &Record::t, OmitEmpty),
        Field("inners", &Record::inners), Field("raw", &Record::raw, OmitEmpty));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lenient = platform::json::Unmarshal<Record>(text);
    auto strict = platform::json::UnmarshalStrict<Record>(text);
    if (strict && !lenient) std::abort();  // strict accepts less, never more
    if (lenient) {
        std::string again = platform::json::Marshal(*lenient);
        auto back = platform::json::Unmarshal<Record>(again);
        if (!back) std::abort();
        // Raw keeps the input's bytes; compare through one more round.
        if (platform::json::Marshal(*back) != again) std::abort();
    }
    (void)platform::json::Unmarshal<platform::json::Raw>(text);
    return 0;
}
