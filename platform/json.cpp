// JSON: the writer's escaping and number forms, and the reader's document.
//
// The document is parsed by nlohmann-json's SAX parser into a flat array of
// nodes (first child, next sibling, parent), with decoded strings in one
// arena and each value's byte range in the input (for Raw values). Reading
// a record then walks these nodes; nothing of nlohmann reaches the headers.
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/encoding.h"

namespace platform::json {

const Error ErrSyntax = Error::New("json: syntax error");
const Error ErrTooDeep = Error::New("json: nested too deeply");
const Error ErrType = Error::New("json: wrong type");
const Error ErrRange = Error::New("json: number out of range");
const Error ErrValue = Error::New("json: bad value");
const Error ErrUnknownKey = Error::New("json: unknown key");

// ---------------------------------------------------------------- writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedU(std::string& out, uint32_t cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xf];
    out += kHex[(cp >> 8) & 0xf];
    out += kHex[(cp >> 4) & 0xf];
    out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
    unsigned char c = b(0);
    if (c >= 0xc2 && c <= 0xdf) {
        if (!cont(1)) return 0;
        cp = (c & 0x1fu) << 6 | (b(1) & 0x3fu);
        return 2;
    }
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        cp = (c & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        cp = (c & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
        if (cp < 0x10000 || cp > 0x10ffff) return 0;
        return 4;
    }
    return 0;
}

// `s` as a JSON string: quotes, backslash escapes for '"', '\\' and control
// characters, U+2028 and U+2029 escaped, invalid UTF-8 bytes as U+FFFD.
void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0, run = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            uint32_t cp = 0;
            size_t len = utf8Length(s, i, cp);
            if (len != 0 && cp != 0x2028 && cp != 0x2029) {
                i += len;
                continue;
            }
            out.append(s, run, i - run);
            if (len == 0) {
                out += "\\ufffd";
                i += 1;
            } else {
                appendEscapedU(out, cp);
                i += len;
            }
            run = i;
            continue;
        }
        out.append(s, run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendEscapedU(out, c);
        }
        ++i;
        run = i;
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

}  // namespace

void Writer::newline() {
    if (indent_.empty()) return;
    out_ += '\n';
    for (size_t i = 0; i < hasItems_.size(); ++i) out_ += indent_;
}

void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (hasItems_.empty()) return;
    if (hasItems_.back()) out_ += ',';
    hasItems_.back() = true;
    newline();
}

void Writer::Null() {
    beforeValue();
    out_ += "null";
}

void Writer::Bool(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

// The shortest text that reads back as `v`, in ECMAScript's choice of
// notation: plain digits for 1e-6 <= |v| < 1e21, otherwise an exponent
// ("1e+21", "1e-7").
void Writer::Double(double v) {
    beforeValue();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    std::to_chars_result r;
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        size_t n = size_t(r.ptr - buf);
        // "e-07" -> "e-7"
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            buf[n - 2] = buf[n - 1];
            --r.ptr;
        }
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    }
    out_.append(buf, r.ptr);
}

void Writer::String(std::string_view v) {
    beforeValue();
    appendQuoted(out_, v);
}

void Writer::Bytes(std::span<const uint8_t> v) {
    beforeValue();
    out_ += '"';
    out_ += Base64Encode(v);
    out_ += '"';
}

void Writer::Time(platform::Time t) {
    beforeValue();
    out_ += '"';
    out_ += FormatRFC3339(t);
    out_ += '"';
}

void Writer::RawValue(std::string_view json) {
    beforeValue();
    if (json.empty())
        out_ += "null";
    else
        out_ += json;
}

void Writer::BeginObject() {
    beforeValue();
    out_ += '{';
    hasItems_.push_back(false);
}

void Writer::Key(std::string_view key) {
    if (hasItems_.back()) out_ += ',';
    hasItems_.back() = true;
    newline();
    appendQuoted(out_, key);
    out_ += ':';
    if (!indent_.empty()) out_ += ' ';
    afterKey_ = true;
}

void Writer::EndObject() {
    bool had = hasItems_.back();
    hasItems_.pop_back();
    if (had) newline();
    out_ += '}';
}

void Writer::BeginArray() {
    beforeValue();
    out_ += '[';
    hasItems_.push_back(false);
}

void Writer::EndArray() {
    bool had = hasItems_.back();
    hasItems_.pop_back();
    if (had) newline();
    out_ += ']';
}

// ---------------------------------------------------------------- the document

namespace detail {

constexpr uint32_t kNone = UINT32_MAX;

enum class Num : uint8_t { Int, Uint, Float };

struct NodeRec {
    Type type = Type::Null;
    Num num = Num::Int;
    bool b = false;
    uint32_t parent = kNone;
    uint32_t first = kNone;  // first element or member
    uint32_t next = kNone;   // next sibling
    uint32_t count = 0;      // elements or members
    uint32_t pos = 0;        // index in the parent
    uint32_t keyOff = 0, keyLen = 0;
    uint32_t strOff = 0, strLen = 0;
    uint32_t rawBegin = 0, rawEnd = 0;
    union {
        int64_t i;
        uint64_t u;
        double d;
    } n{};
};

struct Doc {
    std::string_view text;
    Mode mode = Mode::Lenient;
    std::vector<NodeRec> nodes;
    std::string arena;  // decoded strings and keys
    mutable std::optional<Error> err;

    const NodeRec& at(uint32_t i) const { return nodes[i]; }
    std::string_view str(uint32_t off, uint32_t len) const { return {arena.data() + off, len}; }
};

namespace {

using nlohmann::json;

// Builds a Doc from nlohmann's SAX events. Byte ranges come from the input
// text itself: nlohmann has validated it, so a value starts after white space
// and separators and its end can be found by a simple scan.
class Builder final : public nlohmann::json_sax<json> {
public:
    explicit Builder(Doc& doc) : doc_(doc) {
        // nlohmann skips a UTF-8 byte order mark at the start; so do we.
        if (doc_.text.substr(0, 3) == "\xEF\xBB\xBF") cursor_ = 3;
    }

    std::optional<Error> error;

    bool null() override {
        scalar(Type::Null, 4);
        return true;
    }
    bool boolean(bool v) override {
        uint32_t i = scalar(Type::Bool, v ? 4 : 5);
        doc_.nodes[i].b = v;
        return true;
    }
    bool number_integer(number_integer_t v) override {
        uint32_t i = scalar(Type::Number);
        doc_.nodes[i].num = Num::Int;
        doc_.nodes[i].n.i = v;
        return true;
    }
    bool number_unsigned(number_unsigned_t v) override {
        uint32_t i = scalar(Type::Number);
        doc_.nodes[i].num = Num::Uint;
        doc_.nodes[i].n.u = v;
        return true;
    }
    bool number_float(number_float_t v, const string_t&) override {
        uint32_t i = scalar(Type::Number);
        doc_.nodes[i].num = Num::Float;
        doc_.nodes[i].n.d = v;
        return true;
    }
    bool string(string_t& v) override {
        uint32_t i = scalar(Type::String);
        auto& rec = doc_.nodes[i];
        rec.strOff = uint32_t(doc_.arena.size());
        rec.strLen = uint32_t(v.size());
        doc_.arena += v;
        return true;
    }
    bool binary(binary_t&) override { return false; }  // not produced by JSON text

    bool start_object(std::size_t) override { return open(Type::Object); }
    bool start_array(std::size_t) override { return open(Type::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        size_t begin = skip(cursor_);
        cursor_ = stringEnd(begin);
        keyOff_ = uint32_t(doc_.arena.size());
        keyLen_ = uint32_t(k.size());
        doc_.arena += k;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 4: ..."
        if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
        error = ErrSyntax.WrapAs("json: " + std::string(what));
        return false;
    }

private:
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // The start of the next token: past white space and separators.
    size_t skip(size_t i) const {
        const std::string_view t = doc_.text;
        while (i < t.size() && (space(t[i]) || t[i] == ',' || t[i] == ':')) ++i;
        return i;
    }

    // The end of the string token starting at `i` (a '"').
    size_t stringEnd(size_t i) const {
        const std::string_view t = doc_.text;
        for (++i; i < t.size(); ++i) {
            if (t[i] == '\\')
                ++i;
            else if (t[i] == '"')
                return i + 1;
        }
        return t.size();
    }

    // The end of the number token starting at `i` (JSON's number grammar:
    // "01" is the number 0 followed by something else).
    size_t numberEnd(size_t i) const {
        const std::string_view t = doc_.text;
        auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
        if (i < t.size() && t[i] == '-') ++i;
        if (i < t.size() && t[i] == '0')
            ++i;
        else
            while (digit(i)) ++i;
        if (i < t.size() && t[i] == '.' && digit(i + 1)) {
            ++i;
            while (digit(i)) ++i;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            size_t k = i + 1;
            if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
            if (digit(k)) {
                i = k;
                while (digit(i)) ++i;
            }
        }
        return i;
    }

    uint32_t add(Type type, size_t begin) {
        auto idx = uint32_t(doc_.nodes.size());
        doc_.nodes.emplace_back();
        NodeRec& rec = doc_.nodes.back();
        rec.type = type;
        rec.rawBegin = uint32_t(begin);
        if (!open_.empty()) {
            uint32_t parent = open_.back();
            NodeRec& p = doc_.nodes[parent];
            rec.parent = parent;
            rec.pos = p.count++;
            if (last_.back() == kNone)
                p.first = idx;
            else
                doc_.nodes[last_.back()].next = idx;
            last_.back() = idx;
            if (p.type == Type::Object) {
                rec.keyOff = keyOff_;
                rec.keyLen = keyLen_;
            }
        }
        return idx;
    }

    uint32_t scalar(Type type, size_t literalLength = 0) {
        size_t begin = skip(cursor_);
        uint32_t idx = add(type, begin);
        cursor_ = type == Type::String   ? stringEnd(begin)
                  : type == Type::Number ? numberEnd(begin)
                                         : begin + literalLength;
        doc_.nodes[idx].rawEnd = uint32_t(cursor_);
        return idx;
    }

    bool open(Type type) {
        if (open_.size() >= size_t(MaxDepth)) {
            error = ErrTooDeep.WrapAs(fmt::format("json: nested more than {} levels deep", MaxDepth));
            return false;
        }
        size_t begin = skip(cursor_);
        uint32_t idx = add(type, begin);
        open_.push_back(idx);
        last_.push_back(kNone);
        cursor_ = begin + 1;
        return true;
    }

    bool close() {
        size_t end = skip(cursor_) + 1;  // past the '}' or ']'
        doc_.nodes[open_.back()].rawEnd = uint32_t(end);
        open_.pop_back();
        last_.pop_back();
        cursor_ = end;
        return true;
    }

    Doc& doc_;
    size_t cursor_ = 0;             // end of the last token seen
    std::vector<uint32_t> open_;    // open containers
    std::vector<uint32_t> last_;    // their last child so far
    uint32_t keyOff_ = 0, keyLen_ = 0;
};

std::string found(const Doc& d, const NodeRec& r) {
    switch (r.type) {
    case Type::Null: return "null";
    case Type::Bool: return r.b ? "true" : "false";
    case Type::Number:
        return "number " + std::string(d.text.substr(r.rawBegin, r.rawEnd - r.rawBegin));
    case Type::String: return "a string";
    case Type::Array: return "a list";
    case Type::Object: return "an object";
    }
    return "?";
}

}  // namespace

bool readBytes(Node n, std::vector<uint8_t>& out) {
    std::string_view s;
    if (!n.GetString(s)) return false;
    auto r = Base64Decode(s);
    if (!r) {
        n.Fail(ErrValue, r.error().Message());
        return false;
    }
    out = std::move(*r);
    return true;
}

bool readTime(Node n, platform::Time& out) {
    std::string_view s;
    if (!n.GetString(s)) return false;
    auto r = ParseRFC3339(s);
    if (!r) {
        n.Fail(ErrValue, r.error().Message());
        return false;
    }
    out = *r;
    return true;
}

void unknownKey(Node member) {
    member.FailAs(ErrUnknownKey, fmt::format("json: unknown key \"{}\"", member.Path()));
}

}  // namespace detail

std::string_view TypeName(Type t) {
    switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
    }
    return "?";
}

// ---------------------------------------------------------------- Document

Document::Document(std::unique_ptr<detail::Doc> doc) : doc_(std::move(doc)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text, Mode mode) {
    if (text.size() >= detail::kNone)
        return Fail(ErrSyntax.WrapAs("json: input of more than 4 GiB"));
    auto doc = std::make_unique<detail::Doc>();
    doc->text = text;
    doc->mode = mode;
    doc->nodes.reserve(16);
    detail::Builder builder(*doc);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/false);
    } catch (const nlohmann::json::exception& e) {
        return Fail(ErrSyntax.WrapAs(std::string("json: ") + e.what()));
    }
    if (!ok || doc->nodes.empty()) {
        if (builder.error) return Fail(*builder.error);
        return Fail(ErrSyntax.WrapAs("json: no value"));
    }
    return Document(std::move(doc));
}

Node Document::Root() const { return Node(doc_.get(), 0); }

Status Document::Err() const {
    if (doc_->err) return Fail(*doc_->err);
    return Ok();
}

// ---------------------------------------------------------------- Node

Type Node::type() const { return doc_->at(index_).type; }

bool Node::Strict() const { return doc_->mode == Mode::Strict; }

size_t Node::Size() const { return doc_->at(index_).count; }

Node Node::First() const {
    uint32_t f = doc_->at(index_).first;
    return f == detail::kNone ? Node() : Node(doc_, f);
}

Node Node::Next() const {
    uint32_t n = doc_->at(index_).next;
    return n == detail::kNone ? Node() : Node(doc_, n);
}

std::string_view Node::Key() const {
    const auto& r = doc_->at(index_);
    return doc_->str(r.keyOff, r.keyLen);
}

std::string_view Node::RawText() const {
    const auto& r = doc_->at(index_);
    return doc_->text.substr(r.rawBegin, r.rawEnd - r.rawBegin);
}

std::string Node::Path() const {
    // Segments from this node up to the top, then reversed.
    std::vector<uint32_t> chain;
    for (uint32_t i = index_; doc_->at(i).parent != detail::kNone; i = doc_->at(i).parent)
        chain.push_back(i);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto& r = doc_->at(*it);
        if (doc_->at(r.parent).type == Type::Array) {
            path += '[';
            path += std::to_string(r.pos);
            path += ']';
        } else {
            if (!path.empty()) path += '.';
            path += doc_->str(r.keyOff, r.keyLen);
        }
    }
    return path;
}

void Node::FailAs(const Error& kind, std::string message) const {
    if (doc_->err) return;
    doc_->err = kind.WrapAs(std::move(message));
}

void Node::Fail(const Error& kind, std::string_view what) const {
    if (doc_->err) return;
    std::string path = Path();
    if (path.empty())
        FailAs(kind, fmt::format("json: {}", what));
    else
        FailAs(kind, fmt::format("json: key \"{}\": {}", path, what));
}

namespace {
bool expect(Node n, const detail::Doc* doc, uint32_t index, Type want, std::string_view wantText) {
    const auto& r = doc->at(index);
    if (r.type == want) return true;
    n.Fail(ErrType, fmt::format("expected {}, found {}", wantText, detail::found(*doc, r)));
    return false;
}

bool looksFractional(std::string_view raw) {
    return raw.find_first_of(".eE") != std::string_view::npos;
}
}  // namespace

bool Node::GetBool(bool& out) const {
    if (!expect(*this, doc_, index_, Type::Bool, "true or false")) return false;
    out = doc_->at(index_).b;
    return true;
}

bool Node::GetString(std::string_view& out) const {
    if (!expect(*this, doc_, index_, Type::String, "a string")) return false;
    const auto& r = doc_->at(index_);
    out = doc_->str(r.strOff, r.strLen);
    return true;
}

bool Node::ExpectArray() const { return expect(*this, doc_, index_, Type::Array, "a list"); }

bool Node::ExpectObject() const { return expect(*this, doc_, index_, Type::Object, "an object"); }

namespace {

// Reads an integer node into `out` when it lies in [min, max]: signed and
// unsigned numbers alike, compared without conversion surprises; a number
// with a fraction or an exponent is no integer, and one too large for 64
// bits (read as a float) is out of range.
template <class T>
bool getInteger(const Node& n, const detail::NodeRec& r, T& out, T min, T max, std::string_view typeName) {
    bool inRange = false;
    switch (r.num) {
    case detail::Num::Int:
        inRange = std::cmp_greater_equal(r.n.i, min) && std::cmp_less_equal(r.n.i, max);
        out = static_cast<T>(r.n.i);
        break;
    case detail::Num::Uint:
        inRange = std::cmp_greater_equal(r.n.u, min) && std::cmp_less_equal(r.n.u, max);
        out = static_cast<T>(r.n.u);
        break;
    case detail::Num::Float:
        if (looksFractional(n.RawText())) {
            n.Fail(ErrType, fmt::format("expected an integer, found number {}", n.RawText()));
            return false;
        }
        break;
    }
    if (!inRange) {
        n.Fail(ErrRange, fmt::format("number {} out of range for {}", n.RawText(), typeName));
        return false;
    }
    return true;
}

}  // namespace

bool Node::GetInt(int64_t& out, int64_t min, int64_t max, std::string_view typeName) const {
    if (!expect(*this, doc_, index_, Type::Number, "an integer")) return false;
    return getInteger(*this, doc_->at(index_), out, min, max, typeName);
}

bool Node::GetUint(uint64_t& out, uint64_t max, std::string_view typeName) const {
    if (!expect(*this, doc_, index_, Type::Number, "an integer")) return false;
    return getInteger(*this, doc_->at(index_), out, uint64_t{0}, max, typeName);
}

bool Node::GetDouble(double& out) const {
    if (!expect(*this, doc_, index_, Type::Number, "a number")) return false;
    const auto& r = doc_->at(index_);
    switch (r.num) {
    case detail::Num::Int: out = double(r.n.i); break;
    case detail::Num::Uint: out = double(r.n.u); break;
    case detail::Num::Float: out = r.n.d; break;
    }
    return true;
}

}  // namespace platform::json
