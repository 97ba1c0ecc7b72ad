// Fuzz target: arbitrary bytes through the JSON reader, into a record with
// every supported kind of field, lenient and strict. Whatever decodes must
// write back and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"

namespace {

struct Inner {
    std::string Name;
    int32_t N = 0;
    bool operator==(const Inner&) const = default;
};

struct Record {
    std::string S;
    bool B = false;
    int8_t I8 = 0;
    uint16_t U16 = 0;
    int64_t I64 = 0;
    uint64_t U64 = 0;
    std::vector<uint8_t> Bytes;
    std::array<uint8_t, 6> MAC{};
    std::vector<std::string> List;
    std::map<std::string, Inner> M;
    std::optional<int> Opt;
    platform::Time T{};
    std::vector<Inner> Inners;
    platform::json::Raw Raw;
    bool operator==(const Record&) const = default;
};

}  // namespace

template <>
struct platform::json::Fields<Inner> {
    static constexpr auto list = std::make_tuple(Field("name", &Inner::Name), Field("n", &Inner::N, omitEmpty));
};

template <>
struct platform::json::Fields<Record> {
    static constexpr auto list = std::make_tuple(
        Field("s", &Record::S), Field("b", &Record::B, omitEmpty), Field("i8", &Record::I8),
        Field("u16", &Record::U16), Field("i64", &Record::I64), Field("u64", &Record::U64),
        Field("bytes", &Record::Bytes, omitEmpty), Field("mac", &Record::MAC), Field("list", &Record::List),
        Field("m", &Record::M, omitEmpty), Field("opt", &Record::Opt, omitEmpty), Field("t", &Record::T, omitEmpty),
        Field("inners", &Record::Inners), Field("raw", &Record::Raw, omitEmpty));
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
