// JSON records: declare a record's fields once, get its JSON form both ways.
//
//   struct Rule { std::string dir; std::string proto; std::array<uint16_t, 2> ports; };
//   template <> struct platform::json::Fields<Rule> {
//       static constexpr auto list = std::make_tuple(
//           platform::json::Field("dir", &Rule::dir),
//           platform::json::Field("proto", &Rule::proto, platform::json::omitEmpty),
//           platform::json::Field("ports", &Rule::ports));
//   };
//   std::string text = platform::json::Marshal(rule);
//   platform::Result<Rule> r = platform::json::Unmarshal<Rule>(text);
//
// Writing (the system's JSON conventions): compact (or
// indented by MarshalIndent), keys in declaration order, omitEmpty fields left
// out when empty text, zero, false, an empty list or map, absent (nullopt) or
// the zero time. Types and their JSON form:
//   bool, every integer type, double/float    true/false, numbers
//   std::string                                text
//   std::vector<uint8_t>                       base64 text, standard alphabet, padded
//   std::array<uint8_t, N>, std::array<T, N>   a list of N values (numbers for bytes)
//   std::vector<T>                             a list ([] when empty, never null)
//   std::map<std::string, T>                   an object, keys sorted (byte order)
//   std::optional<T>                           the value, or null when absent
//   system_clock::time_point                   RFC 3339 text in UTC (platform/clock.h)
//   json::Raw                                  its text as it stands (a JSON value)
//   records (Fields<T>), custom (Codec<T>)     objects; whatever the codec writes
// Non-finite doubles, which JSON cannot carry, are written as null.
//
// Reading: only the first JSON value of the input is read; anything after it
// is not examined. Object keys match field keys without regard to ASCII letter
// case (an exact match is preferred); unknown keys are ignored, or refused in
// strict mode (UnmarshalStrict: ErrUnknownKey, "json: unknown key \"color\"").
// null leaves a field as it is (clears a list, map or optional). A type
// mismatch, an integer out of its type's range, or a malformed text (base64,
// time, a codec's) is an error naming the key path ("json: key
// \"rules[0].ports\": ..."); reading goes on after such an error, so
// UnmarshalInto keeps whatever did decode, and the first error is returned.
// Syntax errors (invalid UTF-8 in a string among them) and nesting deeper
// than maxDepth fail before anything is read.
//
// Custom text forms: specialise Codec<T> with
//   static void Write(Writer& w, const T& v);   // e.g. w.String(v.String())
//   static void Read(Node n, T& v);             // n.GetString(s), n.Fail(ErrValue, ...)
//   static bool IsEmpty(const T& v);            // optional, for omitEmpty
// Read is not called for null (the value is left as it is).
//
// The parser (nlohmann-json) stays in json.cpp: this header is cheap to include.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace platform::json {

extern const Error ErrSyntax;      // "json: syntax error"
extern const Error ErrTooDeep;     // "json: nested too deeply"
extern const Error ErrType;        // "json: wrong type"
extern const Error ErrRange;       // "json: number out of range"
extern const Error ErrValue;       // "json: bad value"
extern const Error ErrUnknownKey;  // "json: unknown key"

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr int maxDepth = 256;

// A JSON value kept as text: written as it stands (it must be valid JSON;
// empty text is written as null), read as the exact bytes of the value in the
// input (for signatures over the "signed" content of repository metadata).
struct Raw {
    std::string Text;
    bool operator==(const Raw&) const = default;
};

// ---------------------------------------------------------------- writing

class Writer {
public:
    // Appends to `out`. With an indent, writes one member or element per line,
    // indented by `indent` per level, "key": value (the common indented form).
    explicit Writer(std::string& out, std::string_view indent = {}) : out_(out), indent_(indent) {}

    void Null();
    void Bool(bool v);
    void Int(int64_t v);
    void Uint(uint64_t v);
    void Double(double v);
    void String(std::string_view v);
    void Bytes(std::span<const uint8_t> v);  // base64 text
    void Time(platform::Time t);              // RFC 3339 text
    void RawValue(std::string_view json);     // an encoded value, as it stands
    void BeginObject();
    void Key(std::string_view key);
    void EndObject();
    void BeginArray();
    void EndArray();

private:
    void beforeValue();
    void newline();
    std::string& out_;
    std::string_view indent_;
    std::vector<bool> hasItems_;  // per open container
    bool afterKey_ = false;
};

// ---------------------------------------------------------------- reading

namespace detail {
struct Doc;
}

enum class Type { Null, Bool, Number, String, Array, Object };
std::string_view TypeName(Type t);  // "null", "boolean", "number", "string", "array", "object"

enum class Mode {
    Lenient,  // unknown keys ignored
    Strict,   // unknown keys refused (still case-insensitive, still first value only)
};

// A handle to one value of a parsed Document, valid while the document lives.
// The Get/Expect calls check the value's type; on a mismatch they record an
// error in the document (the first recorded error is the read's error) and
// return false.
class Node {
public:
    Node() = default;
    explicit operator bool() const { return doc_ != nullptr; }

    platform::json::Type Type() const;
    bool IsNull() const { return Type() == Type::Null; }

    bool GetBool(bool& out) const;
    bool GetString(std::string_view& out) const;  // decoded text
    // An integer in [min, max]; `typeName` names the target in messages.
    bool GetInt(int64_t& out, int64_t min, int64_t max, std::string_view typeName) const;
    bool GetUint(uint64_t& out, uint64_t max, std::string_view typeName) const;
    bool GetDouble(double& out) const;
    bool ExpectArray() const;
    bool ExpectObject() const;

    // Elements of an array or members of an object: count, first, next.
    size_t Size() const;
    Node First() const;
    Node Next() const;
    // The key of a member of an object (as written in the input).
    std::string_view Key() const;
    // The exact input bytes of this value.
    std::string_view RawText() const;

    bool Strict() const;
    // Where this value is: "rules[0].ports" (empty for the top value).
    std::string Path() const;
    // Records an error of kind `kind` (its identity): "json: key "<path>": <what>"
    // ("json: <what>" for the top value). Only a read's first error is kept.
    void Fail(const Error& kind, std::string_view what) const;
    // Records an error of kind `kind` with exactly this message.
    void FailAs(const Error& kind, std::string message) const;

private:
    friend struct detail::Doc;
    friend class Document;
    Node(const detail::Doc* doc, uint32_t index) : doc_(doc), index_(index) {}
    const detail::Doc* doc_ = nullptr;
    uint32_t index_ = 0;
};

// The first JSON value of a text, parsed. The text must outlive the document
// (RawText points into it).
class Document {
public:
    static Result<Document> Parse(std::string_view text, Mode mode = Mode::Lenient);
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Node Root() const;
    // The first error recorded while reading, or Ok.
    Status Err() const;

private:
    explicit Document(std::unique_ptr<detail::Doc> doc);
    std::unique_ptr<detail::Doc> doc_;
};

// ---------------------------------------------------------------- records

// Specialise for a record type: `static constexpr auto list = std::make_tuple(Field(...), ...)`.
template <class T>
struct Fields {};
// Specialise for a custom text form (see the top of this file).
template <class T>
struct Codec {};

inline constexpr unsigned omitEmpty = 1;  // leave the key out when the value is empty

template <class C, class M>
struct FieldSpec {
    std::string_view Key;
    M C::*Member;
    unsigned Flags;
};
template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
    return {key, member, flags};
}

// A member record whose fields stand at this record's level (an embedded record):
// Field lists may hold Embed(&Root::header) beside Field(...)s.
template <class C, class M>
struct EmbedSpec {
    M C::*Member;
};
template <class C, class M>
constexpr EmbedSpec<C, M> Embed(M C::*member) {
    return {member};
}

namespace detail {

template <class T>
concept HasCodec = requires(Writer& w, const T& v, Node n, T& o) {
    Codec<T>::Write(w, v);
    Codec<T>::Read(n, o);
};
template <class T>
concept IsRecord = requires { Fields<T>::list; };

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, size_t N> struct IsArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T> struct IsFieldSpec : std::false_type {};
template <class C, class M> struct IsFieldSpec<FieldSpec<C, M>> : std::true_type {};

template <class T>
inline constexpr bool dependentFalse = false;

template <class T>
constexpr std::string_view IntName() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
    }
}

inline bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

bool ReadBytes(Node n, std::vector<uint8_t>& out);
bool ReadTime(Node n, platform::Time& out);
void UnknownKey(Node member);

}  // namespace detail

// True when an omitEmpty field holding `v` is left out.
template <class T>
bool IsEmpty(const T& v) {
    if constexpr (detail::HasCodec<T>) {
        if constexpr (requires { Codec<T>::IsEmpty(v); })
            return Codec<T>::IsEmpty(v);
        else
            return false;
    } else if constexpr (detail::IsRecord<T>) {
        return false;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == T{};
    } else if constexpr (std::is_same_v<T, std::string> || detail::IsVector<T>::value ||
                         detail::IsStringMap<T>::value) {
        return v.empty();
    } else if constexpr (detail::IsArray<T>::value) {
        return std::tuple_size_v<T> == 0;
    } else if constexpr (detail::IsOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (detail::IsSysTime<T>::value) {
        return v.time_since_epoch().count() == 0;
    } else if constexpr (std::is_same_v<T, Raw>) {
        return v.Text.empty();
    } else {
        static_assert(detail::dependentFalse<T>, "platform::json: no JSON form for this type");
    }
}

template <class T>
void Write(Writer& w, const T& v);
template <class T>
void Read(Node n, T& out);

namespace detail {

template <class C, class Tuple>
void WriteFields(Writer& w, const C& v, const Tuple& list) {
    std::apply(
        [&](const auto&... spec) {
            (
                [&] {
                    using Spec = std::remove_cvref_t<decltype(spec)>;
                    if constexpr (IsFieldSpec<Spec>::value) {
                        const auto& m = v.*spec.Member;
                        if ((spec.Flags & omitEmpty) && IsEmpty(m)) return;
                        w.Key(spec.Key);
                        Write(w, m);
                    } else {
                        const auto& inner = v.*spec.Member;
                        WriteFields(w, inner, Fields<std::remove_cvref_t<decltype(inner)>>::list);
                    }
                }(),
                ...);
        },
        list);
}

// Reads `member` into the field of `v` whose key it names; false when none does.
template <class C, class Tuple>
bool ReadField(Node member, C& v, const Tuple& list, bool fold) {
    std::string_view key = member.Key();
    return std::apply(
        [&](const auto&... spec) {
            return ([&] {
                using Spec = std::remove_cvref_t<decltype(spec)>;
                if constexpr (IsFieldSpec<Spec>::value) {
                    if (fold ? !EqualFold(spec.Key, key) : spec.Key != key) return false;
                    Read(member, v.*spec.Member);
                    return true;
                } else {
                    auto& inner = v.*spec.Member;
                    return ReadField(member, inner, Fields<std::remove_cvref_t<decltype(inner)>>::list,
                                     fold);
                }
            }() || ...);
        },
        list);
}

}  // namespace detail

// Writes `v` in its JSON form.
template <class T>
void Write(Writer& w, const T& v) {
    if constexpr (detail::HasCodec<T>) {
        Codec<T>::Write(w, v);
    } else if constexpr (detail::IsRecord<T>) {
        w.BeginObject();
        detail::WriteFields(w, v, Fields<T>::list);
        w.EndObject();
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.Int(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.Uint(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.Double(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.String(v);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        w.Bytes(v);
    } else if constexpr (detail::IsVector<T>::value || detail::IsArray<T>::value) {
        w.BeginArray();
        for (const auto& e : v) Write(w, static_cast<const typename T::value_type&>(e));
        w.EndArray();
    } else if constexpr (detail::IsStringMap<T>::value) {
        w.BeginObject();
        for (const auto& [k, e] : v) {
            w.Key(k);
            Write(w, e);
        }
        w.EndObject();
    } else if constexpr (detail::IsOptional<T>::value) {
        if (v)
            Write(w, *v);
        else
            w.Null();
    } else if constexpr (detail::IsSysTime<T>::value) {
        w.Time(std::chrono::time_point_cast<platform::Time::duration>(v));
    } else if constexpr (std::is_same_v<T, Raw>) {
        w.RawValue(v.Text);
    } else {
        static_assert(detail::dependentFalse<T>, "platform::json: no JSON form for this type");
    }
}

// Reads `n` into `out` (errors are recorded in n's document).
template <class T>
void Read(Node n, T& out) {
    if constexpr (std::is_same_v<T, Raw>) {
        out.Text = std::string(n.RawText());
    } else if constexpr (detail::HasCodec<T>) {
        if (!n.IsNull()) Codec<T>::Read(n, out);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (n.IsNull()) {
            out.reset();
            return;
        }
        if (!out) out.emplace();
        Read(n, *out);
    } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
        if (n.IsNull()) {
            out.clear();
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            detail::ReadBytes(n, out);
        } else if constexpr (detail::IsVector<T>::value) {
            if (!n.ExpectArray()) return;
            out.clear();
            out.reserve(n.Size());
            for (Node e = n.First(); e; e = e.Next()) {
                typename T::value_type item{};
                Read(e, item);
                out.push_back(std::move(item));
            }
        } else {
            if (!n.ExpectObject()) return;
            for (Node m = n.First(); m; m = m.Next()) {
                typename T::mapped_type item{};
                Read(m, item);
                out.insert_or_assign(std::string(m.Key()), std::move(item));
            }
        }
    } else if (n.IsNull()) {
        return;  // null leaves the value as it is
    } else if constexpr (detail::IsRecord<T>) {
        if (!n.ExpectObject()) return;
        for (Node m = n.First(); m; m = m.Next()) {
            if (detail::ReadField(m, out, Fields<T>::list, false)) continue;
            if (detail::ReadField(m, out, Fields<T>::list, true)) continue;
            if (n.Strict()) detail::UnknownKey(m);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        n.GetBool(out);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        int64_t v;
        if (n.GetInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                     detail::IntName<T>()))
            out = static_cast<T>(v);
    } else if constexpr (std::is_integral_v<T>) {
        uint64_t v;
        if (n.GetUint(v, std::numeric_limits<T>::max(), detail::IntName<T>())) out = static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        double v;
        if (n.GetDouble(v)) out = static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::string_view s;
        if (n.GetString(s)) out.assign(s);
    } else if constexpr (detail::IsArray<T>::value) {
        if (!n.ExpectArray()) return;
        if (n.Size() != std::tuple_size_v<T>) {
            n.Fail(ErrType, "expected a list of " + std::to_string(std::tuple_size_v<T>) +
                                " values, found " + std::to_string(n.Size()));
            return;
        }
        size_t i = 0;
        for (Node e = n.First(); e; e = e.Next()) Read(e, out[i++]);
    } else if constexpr (detail::IsSysTime<T>::value) {
        platform::Time t;
        if (detail::ReadTime(n, t)) out = std::chrono::time_point_cast<typename T::duration>(t);
    } else {
        static_assert(detail::dependentFalse<T>, "platform::json: no JSON form for this type");
    }
}

// ---------------------------------------------------------------- entry points

// The compact JSON text of `v`.
template <class T>
std::string Marshal(const T& v) {
    std::string out;
    Writer w(out);
    Write(w, v);
    return out;
}

// The indented JSON text of `v` (no trailing newline).
template <class T>
std::string MarshalIndent(const T& v, std::string_view indent = "  ") {
    std::string out;
    Writer w(out, indent);
    Write(w, v);
    return out;
}

// Reads the first JSON value of `text` into `out`, keeping what `out` held
// where the input says nothing. On a type or value error the rest is still
// read and the first error returned; on a syntax error `out` is untouched.
template <class T>
Status UnmarshalInto(std::string_view text, T& out, Mode mode = Mode::Lenient) {
    Document doc = TRY(Document::Parse(text, mode));
    Read(doc.Root(), out);
    return doc.Err();
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
    T out{};
    TRY(UnmarshalInto(text, out, Mode::Lenient));
    return out;
}

// As Unmarshal, but a key that names no field (at any level) is an error.
template <class T>
Result<T> UnmarshalStrict(std::string_view text) {
    T out{};
    TRY(UnmarshalInto(text, out, Mode::Strict));
    return out;
}

}  // namespace platform::json
