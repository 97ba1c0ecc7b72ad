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

// Kinds of failure. The reader wraps one of them with a message of its own, so callers can tell
// the kind apart from the text.
const Error ErrSyntax = Error::New("json: syntax error");
const Error ErrTooDeep = Error::New("json: nested too deeply");
const Error ErrType = Error::New("json: wrong type");
const Error ErrRange = Error::New("json: number out of range");
const Error ErrValue = Error::New("json: bad value");
const Error ErrUnknownKey = Error::New("json: unknown key");

// ---------------------------------------------------------------- writing

namespace {

constexpr char hex[] = "0123456789abcdef";

void appendEscapedU(std::string& out, uint32_t cp) {
    out += "\\u";
    out += hex[(cp >> 12) & 0xf];
    out += hex[(cp >> 8) & 0xf];
    out += hex[(cp >> 4) & 0xf];
    out += hex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // Checks the bound before reading, so a sequence cut off by the end of the string counts as
    // invalid.
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
    unsigned char c = b(0);
    // 0xc0 and 0xc1 could only start overlong forms of ASCII, so two-byte sequences begin at 0xc2.
    if (c >= 0xc2 && c <= 0xdf) {
        if (!cont(1)) return 0;
        // Five bits from the first byte and six from the second: c3 a9 gives 3 << 6 | 0x29 = 0xe9.
        cp = (c & 0x1fu) << 6 | (b(1) & 0x3fu);
        return 2;
    }
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        cp = (c & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
        // Refuses overlong forms, such as e0 80 80 for 0, and the surrogates, which are not
        // characters in UTF-8.
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        cp = (c & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
        // The first byte alone does not settle the range: f4 90 80 80 would be 0x110000, just past
        // the last code point.
        if (cp < 0x10000 || cp > 0x10ffff) return 0;
        return 4;
    }
    return 0;
}

// `s` as a JSON string: quotes, backslash escapes for '"', '\\' and control
// characters, U+2028 and U+2029 escaped, invalid UTF-8 bytes as U+FFFD.
void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    // `run` is the start of the bytes not yet copied. Text that needs no escape is appended in one
    // piece when an escape or the end is reached.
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
            // Other valid sequences stay in the run unchanged. The two separators are legal in
            // JSON, but older JavaScript takes them for line ends inside a string.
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

// Writes nothing in compact form. Otherwise the depth is the number of open containers, so callers
// must push or pop hasItems_ before or after this call to suit.
void Writer::newline() {
    if (indent_.empty()) return;
    out_ += '\n';
    for (size_t i = 0; i < hasItems_.size(); ++i) out_ += indent_;
}

// Every value goes through here first. After a key, Key has already written the comma and line
// break; at the top level nothing is needed; in an array, a comma goes before all but the first
// element.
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
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room here or in Uint.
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
    // JSON has no form for NaN or the infinities.
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    std::to_chars_result r;
    // Zero is kept out of the exponent form and written as "0", or "-0" for negative zero.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        // to_chars writes at least two exponent digits, so 1e-7 comes out as "1e-07" and loses its
        // zero. "1e-100" has '-' where the 'e' is looked for and stays as it is; positive
        // exponents start at 21 and have no leading zero.
        size_t n = size_t(r.ptr - buf);
        // "e-07" -> "e-7"
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            buf[n - 2] = buf[n - 1];
            --r.ptr;
        }
    } else {
        // Fixed form is bounded by the test above: at most 21 digits before the point, or a few
        // zeros and the significant digits after it, which fits in `buf`.
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    }
    out_.append(buf, r.ptr);
}

void Writer::String(std::string_view v) {
    beforeValue();
    appendQuoted(out_, v);
}

// Goes between quotes without escaping, which relies on Base64 text holding no quote, backslash or
// control character.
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

// The text is copied without a check or new indentation, so the caller must pass exactly one
// complete JSON value. Empty text becomes null, since a key with nothing after it would break the
// output.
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
    // Pushed after beforeValue, which has to put its comma in the enclosing container and not in
    // this one.
    hasItems_.push_back(false);
}

// Needs an open object, since it reads hasItems_.back(). It does the comma and line break itself
// and sets afterKey_, so the value that follows adds neither.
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
    // Popped before the line break, so the bracket lines up with the line that opened the
    // container. An empty object stays "{}" even when indenting.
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

// Marks a missing link. Parse refuses texts of this many bytes or more, and every node takes at
// least one byte of text, so no real index reaches it.
constexpr uint32_t none = UINT32_MAX;

enum class Num : uint8_t { Int, Uint, Float };

// Links are indices and not pointers, because the node array moves when it grows. The key fields
// are filled only for members of objects, and RawEnd is one past the value's last byte.
struct NodeRec {
    platform::json::Type Type = Type::Null;
    platform::json::detail::Num Num = Num::Int;
    bool B = false;
    uint32_t Parent = none;
    uint32_t First = none;  // first element or member
    uint32_t Next = none;   // next sibling
    uint32_t Count = 0;      // elements or members
    uint32_t Pos = 0;        // index in the parent
    uint32_t KeyOff = 0, KeyLen = 0;
    uint32_t StrOff = 0, StrLen = 0;
    uint32_t RawBegin = 0, RawEnd = 0;
    // Num tells which member was set; reading another would misread the bits.
    union {
        int64_t I;
        uint64_t U;
        double D;
    } N{};
};

struct Doc {
    // Only a view: the input text must outlive the document, as raw values and error messages are
    // cut from it.
    std::string_view Text;
    platform::json::Mode Mode = Mode::Lenient;
    std::vector<NodeRec> Nodes;
    std::string Arena;  // decoded strings and keys
    // Mutable because nodes hold the document as const and still record the first failure in it.
    mutable std::optional<Error> Err;

    const NodeRec& at(uint32_t i) const { return Nodes[i]; }
    std::string_view Str(uint32_t off, uint32_t len) const { return {Arena.data() + off, len}; }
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
        if (doc_.Text.substr(0, 3) == "\xEF\xBB\xBF") cursor_ = 3;
    }

    std::optional<platform::Error> Error;

    bool null() override {
        scalar(Type::Null, 4);
        return true;
    }
    bool boolean(bool v) override {
        // The literal's length moves the cursor past it: 4 for "true", 5 for "false".
        uint32_t i = scalar(Type::Bool, v ? 4 : 5);
        doc_.Nodes[i].B = v;
        return true;
    }
    // nlohmann reports negative integers here and the others through number_unsigned. Numbers with
    // a fraction or exponent, and integers too large for 64 bits, arrive at number_float.
    bool number_integer(number_integer_t v) override {
        uint32_t i = scalar(Type::Number);
        doc_.Nodes[i].Num = Num::Int;
        doc_.Nodes[i].N.I = v;
        return true;
    }
    bool number_unsigned(number_unsigned_t v) override {
        uint32_t i = scalar(Type::Number);
        doc_.Nodes[i].Num = Num::Uint;
        doc_.Nodes[i].N.U = v;
        return true;
    }
    bool number_float(number_float_t v, const string_t&) override {
        uint32_t i = scalar(Type::Number);
        doc_.Nodes[i].Num = Num::Float;
        doc_.Nodes[i].N.D = v;
        return true;
    }
    bool string(string_t& v) override {
        uint32_t i = scalar(Type::String);
        auto& rec = doc_.Nodes[i];
        // `v` is already decoded and may be shorter than its token, so the arena gets its length
        // from `v` while scalar measures the token in the text.
        rec.StrOff = uint32_t(doc_.Arena.size());
        rec.StrLen = uint32_t(v.size());
        doc_.Arena += v;
        return true;
    }
    bool binary(binary_t&) override { return false; }  // not produced by JSON text

    bool start_object(std::size_t) override { return open(Type::Object); }
    bool start_array(std::size_t) override { return open(Type::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Held until add copies it into the member's node. A container takes its key when it opens,
    // before keys inside it overwrite these fields.
    bool key(string_t& k) override {
        size_t begin = skip(cursor_);
        cursor_ = stringEnd(begin);
        keyOff_ = uint32_t(doc_.Arena.size());
        keyLen_ = uint32_t(k.size());
        doc_.Arena += k;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 4: ..."
        if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
        Error = ErrSyntax.WrapAs("json: " + std::string(what));
        return false;
    }

private:
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // The start of the next token: past white space and separators.
    size_t skip(size_t i) const {
        // Commas and colons are passed over without checking their order, which nlohmann has
        // already done.
        const std::string_view t = doc_.Text;
        while (i < t.size() && (space(t[i]) || t[i] == ',' || t[i] == ':')) ++i;
        return i;
    }

    // The end of the string token starting at `i` (a '"').
    size_t stringEnd(size_t i) const {
        const std::string_view t = doc_.Text;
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
        const std::string_view t = doc_.Text;
        auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
        // For "-12.5e+3" the index goes past the sign to 1, the digits to 3, the fraction to 5 and
        // the exponent to 8. A point or 'e' without digits after it is left out of the token.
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
        auto idx = uint32_t(doc_.Nodes.size());
        // The new record goes in before any reference is taken: growing the array would leave
        // `rec` and `p` dangling.
        doc_.Nodes.emplace_back();
        NodeRec& rec = doc_.Nodes.back();
        rec.Type = type;
        rec.RawBegin = uint32_t(begin);
        if (!open_.empty()) {
            uint32_t parent = open_.back();
            NodeRec& p = doc_.Nodes[parent];
            rec.Parent = parent;
            rec.Pos = p.Count++;
            // Links the node behind its last sibling. For [1,2] the array is node 0 with First 1
            // and Count 2, and node 1 has Next 2; the elements get Pos 0 and 1.
            if (last_.back() == none)
                p.First = idx;
            else
                doc_.Nodes[last_.back()].Next = idx;
            last_.back() = idx;
            if (p.Type == Type::Object) {
                rec.KeyOff = keyOff_;
                rec.KeyLen = keyLen_;
            }
        }
        return idx;
    }

    uint32_t scalar(Type type, size_t literalLength = 0) {
        // In {"a": true} the key leaves the cursor at 4; skip passes the colon and the space to 6,
        // and the value's range becomes 6 to 10.
        size_t begin = skip(cursor_);
        uint32_t idx = add(type, begin);
        cursor_ = type == Type::String   ? stringEnd(begin)
                  : type == Type::Number ? numberEnd(begin)
                                         : begin + literalLength;
        doc_.Nodes[idx].RawEnd = uint32_t(cursor_);
        return idx;
    }

    bool open(Type type) {
        // Checked before the container is added, so exactly maxDepth levels are allowed. Returning
        // false makes nlohmann stop parsing.
        if (open_.size() >= size_t(maxDepth)) {
            Error = ErrTooDeep.WrapAs(fmt::format("json: nested more than {} levels deep", maxDepth));
            return false;
        }
        size_t begin = skip(cursor_);
        uint32_t idx = add(type, begin);
        open_.push_back(idx);
        last_.push_back(none);
        cursor_ = begin + 1;
        return true;
    }

    bool close() {
        // Only white space can stand before the bracket in valid text. In "[1, 2 ]" the bracket is
        // at 6, so the array's range ends at 7.
        size_t end = skip(cursor_) + 1;  // past the '}' or ']'
        doc_.Nodes[open_.back()].RawEnd = uint32_t(end);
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

// Wording for "expected ..., found ..." messages. Numbers are quoted as written in the input; the
// contents of strings are not shown.
std::string found(const Doc& d, const NodeRec& r) {
    switch (r.Type) {
    case Type::Null: return "null";
    case Type::Bool: return r.B ? "true" : "false";
    case Type::Number:
        return "number " + std::string(d.Text.substr(r.RawBegin, r.RawEnd - r.RawBegin));
    case Type::String: return "a string";
    case Type::Array: return "a list";
    case Type::Object: return "an object";
    }
    return "?";
}

}  // namespace

bool ReadBytes(Node n, std::vector<uint8_t>& out) {
    std::string_view s;
    if (!n.GetString(s)) return false;
    auto r = Base64Decode(s);
    if (!r) {
        // Failure is recorded on the node as well as returned, and `out` keeps its old value.
        n.Fail(ErrValue, r.error().Message());
        return false;
    }
    out = std::move(*r);
    return true;
}

bool ReadTime(Node n, platform::Time& out) {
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

void UnknownKey(Node member) {
    // FailAs takes the message as it is; Fail would put the path in front a second time.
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
// Defaulted here because Doc is complete only in this file, which the unique_ptr needs. Doc lives
// on the heap, so existing nodes still point to it after the Document is moved.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text, Mode mode) {
    // Offsets are kept in 32 bits, so larger inputs would wrap around.
    if (text.size() >= detail::none)
        return Fail(ErrSyntax.WrapAs("json: input of more than 4 GiB"));
    auto doc = std::make_unique<detail::Doc>();
    doc->Text = text;
    doc->Mode = mode;
    doc->Nodes.reserve(16);
    detail::Builder builder(*doc);
    bool ok = false;
    try {
        // Not strict: parsing stops after the first complete value, and text after it is not an
        // error here.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/false);
    } catch (const nlohmann::json::exception& e) {
        return Fail(ErrSyntax.WrapAs(std::string("json: ") + e.what()));
    }
    if (!ok || doc->Nodes.empty()) {
        // Set by parse_error or by the depth check; the message below covers a stop without
        // either.
        if (builder.Error) return Fail(*builder.Error);
        return Fail(ErrSyntax.WrapAs("json: no value"));
    }
    return Document(std::move(doc));
}

// The first node added is the outermost value, and Parse refuses a document without nodes, so
// index 0 exists.
Node Document::Root() const { return Node(doc_.get(), 0); }

// Gives the first failure noted by any node since parsing, so it is to be checked after the
// reading is done.
Status Document::Err() const {
    if (doc_->Err) return Fail(*doc_->Err);
    return Ok();
}

// ---------------------------------------------------------------- Node

Type Node::Type() const { return doc_->at(index_).Type; }

bool Node::Strict() const { return doc_->Mode == Mode::Strict; }

size_t Node::Size() const { return doc_->at(index_).Count; }

Node Node::First() const {
    // A default Node stands for no child, and likewise for no sibling in Next.
    uint32_t f = doc_->at(index_).First;
    return f == detail::none ? Node() : Node(doc_, f);
}

Node Node::Next() const {
    uint32_t n = doc_->at(index_).Next;
    return n == detail::none ? Node() : Node(doc_, n);
}

std::string_view Node::Key() const {
    const auto& r = doc_->at(index_);
    return doc_->Str(r.KeyOff, r.KeyLen);
}

std::string_view Node::RawText() const {
    const auto& r = doc_->at(index_);
    return doc_->Text.substr(r.RawBegin, r.RawEnd - r.RawBegin);
}

std::string Node::Path() const {
    // Segments from this node up to the top, then reversed.
    std::vector<uint32_t> chain;
    // The top value has no parent and is left out, so its path is empty. In {"a":[{"b":1}]} the
    // number's path is "a[0].b".
    for (uint32_t i = index_; doc_->at(i).Parent != detail::none; i = doc_->at(i).Parent)
        chain.push_back(i);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto& r = doc_->at(*it);
        if (doc_->at(r.Parent).Type == Type::Array) {
            path += '[';
            path += std::to_string(r.Pos);
            path += ']';
        } else {
            if (!path.empty()) path += '.';
            path += doc_->Str(r.KeyOff, r.KeyLen);
        }
    }
    return path;
}

void Node::FailAs(const Error& kind, std::string message) const {
    // The first failure wins; later ones, often its consequences, do not replace it.
    if (doc_->Err) return;
    doc_->Err = kind.WrapAs(std::move(message));
}

void Node::Fail(const Error& kind, std::string_view what) const {
    // Also spares building a path that would not be used. A full message reads: json: key
    // "a[0].b": expected a string, found null.
    if (doc_->Err) return;
    std::string path = Path();
    if (path.empty())
        FailAs(kind, fmt::format("json: {}", what));
    else
        FailAs(kind, fmt::format("json: key \"{}\": {}", path, what));
}

namespace {
bool expect(Node n, const detail::Doc* doc, uint32_t index, Type want, std::string_view wantText) {
    const auto& r = doc->at(index);
    if (r.Type == want) return true;
    n.Fail(ErrType, fmt::format("expected {}, found {}", wantText, detail::found(*doc, r)));
    return false;
}

// Looks at the spelling and not the value, so 1.0 and 1e3 are no integers although they are whole.
bool looksFractional(std::string_view raw) {
    return raw.find_first_of(".eE") != std::string_view::npos;
}
}  // namespace

bool Node::GetBool(bool& out) const {
    if (!expect(*this, doc_, index_, Type::Bool, "true or false")) return false;
    out = doc_->at(index_).B;
    return true;
}

bool Node::GetString(std::string_view& out) const {
    if (!expect(*this, doc_, index_, Type::String, "a string")) return false;
    const auto& r = doc_->at(index_);
    out = doc_->Str(r.StrOff, r.StrLen);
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
    switch (r.Num) {
    case detail::Num::Int:
        // std::cmp_* compares by mathematical value. With plain operators a signed -1 checked
        // against an unsigned bound would first turn into a huge number and could pass.
        inRange = std::cmp_greater_equal(r.N.I, min) && std::cmp_less_equal(r.N.I, max);
        out = static_cast<T>(r.N.I);
        break;
    case detail::Num::Uint:
        inRange = std::cmp_greater_equal(r.N.U, min) && std::cmp_less_equal(r.N.U, max);
        out = static_cast<T>(r.N.U);
        break;
    case detail::Num::Float:
        // 18446744073709551616, one past the unsigned 64-bit maximum, is a float without point or
        // exponent; it falls through with inRange false and is reported as out of range.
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

// Smaller integer types use this with their own limits: with `max` 127, the number 300 fails with
// ErrRange, and `typeName` serves only that message. `out` counts only when the result is true.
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
    switch (r.Num) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case detail::Num::Int: out = double(r.N.I); break;
    case detail::Num::Uint: out = double(r.N.U); break;
    case detail::Num::Float: out = r.N.D; break;
    }
    return true;
}

}  // namespace platform::json
