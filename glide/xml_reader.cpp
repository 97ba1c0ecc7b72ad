#include "glide/xml_reader.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include <expat.h>
#include <fmt/format.h>

namespace glide {

const platform::Error ErrMalformedXML = platform::Error::New("xml: malformed document");

namespace {

std::string_view withoutPrefix(std::string_view name) {
    size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The entities every XML document knows without declaring them.
bool predefinedEntity(std::string_view name) {
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// The first named entity reference in a start tag's text that is not one of
// the predefined ones, if any. In a well-formed tag a "&" appears only in
// attribute values, as "&name;" or a character reference "&#...;".
std::optional<std::string_view> undefinedReference(std::string_view tag) {
    for (size_t amp = tag.find('&'); amp != std::string_view::npos; amp = tag.find('&', amp + 1)) {
        size_t semicolon = tag.find(';', amp);
        if (semicolon == std::string_view::npos) break;
        std::string_view name = tag.substr(amp + 1, semicolon - amp - 1);
        if (!name.starts_with('#') && !predefinedEntity(name)) return name;
    }
    return std::nullopt;
}

using ParserPtr = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// One reading of one document with expat. Handlers report a failure by
// stopping the parser; the first failure is the one kept.
class ExpatReader {
public:
    ExpatReader(std::string_view data,
                const std::function<platform::Status(const StartTag&)>& onStart)
        // Documents are always read as UTF-8, whatever they declare;
        // declarations of other encodings are refused in onXMLDecl.
        : data_(data), onStart_(onStart), parser_(XML_ParserCreate("UTF-8"), &XML_ParserFree) {}

    platform::Status Run() {
        if (!parser_) return platform::Fail(platform::Error::New("out of memory"));
        XML_Parser p = parser_.get();
        XML_SetUserData(p, this);
        XML_SetStartElementHandler(p, onStartElement);
        XML_SetXmlDeclHandler(p, onXMLDecl);
        XML_SetStartDoctypeDeclHandler(p, onStartDoctype);
        XML_SetEntityDeclHandler(p, onEntityDecl);
        XML_SetSkippedEntityHandler(p, onSkippedEntity);

        // expat takes lengths as int: feed larger documents in parts.
        constexpr size_t part = INT_MAX / 2;
        size_t offset = 0;
        for (;;) {
            size_t length = std::min(part, data_.size() - offset);
            bool last = offset + length == data_.size();
            if (XML_Parse(p, data_.data() + offset, int(length), last) != XML_STATUS_OK) {
                if (emptyDocument()) return platform::Ok();
                return platform::Fail(failure());
            }
            if (last) return platform::Ok();
            offset += length;
        }
    }

private:
    // A document with nothing but white space, comments and declarations
    // is read to its end normally: it has no start tags.
    bool emptyDocument() const {
        return !failure_ && !sawElement_ &&
               XML_GetErrorCode(parser_.get()) == XML_ERROR_NO_ELEMENTS;
    }

    platform::Error failure() const {
        if (failure_) return *failure_;
        XML_Error code = XML_GetErrorCode(parser_.get());
        if (code == XML_ERROR_NO_ELEMENTS) return positioned("document ends inside an element");
        return positioned(XML_ErrorString(code));
    }

    platform::Error positioned(std::string_view what) const {
        return ErrMalformedXML.WrapAs(fmt::format("{} at line {}, column {}", what,
                                                  XML_GetCurrentLineNumber(parser_.get()),
                                                  XML_GetCurrentColumnNumber(parser_.get()) + 1));
    }

    void stop(platform::Error err) {
        if (failure_) return;
        failure_ = std::move(err);
        XML_StopParser(parser_.get(), XML_FALSE);
    }

    static ExpatReader& self(void* userData) { return *static_cast<ExpatReader*>(userData); }

    static void onStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
        ExpatReader& r = self(userData);
        if (r.failure_) return;
        r.sawElement_ = true;
        if (r.sawDoctype_) {
            // With a document type declaration expat can no longer tell an
            // undefined entity from one the declaration might define, and
            // drops such references from attribute values without a word.
            XML_Parser p = r.parser_.get();
            auto at = size_t(XML_GetCurrentByteIndex(p));
            auto count = size_t(XML_GetCurrentByteCount(p));
            if (at <= r.data_.size() && count <= r.data_.size() - at) {
                if (auto name = undefinedReference(r.data_.substr(at, count))) {
                    r.stop(r.positioned(fmt::format("undefined entity &{};", *name)));
                    return;
                }
            }
        }
        int specified = XML_GetSpecifiedAttributeCount(r.parser_.get());
        StartTag tag(name, std::span<const char* const>(atts, size_t(std::max(specified, 0))));
        try {
            if (auto status = r.onStart_(tag); !status) r.stop(status.error());
        } catch (const std::exception& e) {
            // Nothing may unwind through expat's C frames.
            r.stop(platform::Error::New(e.what()));
        } catch (...) {
            r.stop(platform::Error::New("unknown failure in a start tag handler"));
        }
    }

    static void onXMLDecl(void* userData, const XML_Char*, const XML_Char* encoding, int) {
        ExpatReader& r = self(userData);
        if (encoding && !equalFoldASCII(encoding, "UTF-8"))
            r.stop(r.positioned(fmt::format("unsupported encoding {}", encoding)));
    }

    static void onStartDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*,
                               int) {
        self(userData).sawDoctype_ = true;
    }

    static void onEntityDecl(void* userData, const XML_Char* name, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        ExpatReader& r = self(userData);
        r.stop(r.positioned(fmt::format("entity declaration {} not allowed", name)));
    }

    static void onSkippedEntity(void* userData, const XML_Char* name, int) {
        ExpatReader& r = self(userData);
        r.stop(r.positioned(fmt::format("undefined entity &{};", name)));
    }

    std::string_view data_;
    const std::function<platform::Status(const StartTag&)>& onStart_;
    ParserPtr parser_;
    bool sawElement_ = false;
    bool sawDoctype_ = false;
    std::optional<platform::Error> failure_;
};

}  // namespace

std::string_view StartTag::LocalName() const { return withoutPrefix(name_); }

std::string_view StartTag::Attribute(std::string_view local) const {
    for (size_t i = 0; i + 1 < attributes_.size(); i += 2) {
        if (withoutPrefix(attributes_[i]) == local) return attributes_[i + 1];
    }
    return {};
}

platform::Status ReadStartTags(std::string_view data,
                               const std::function<platform::Status(const StartTag&)>& onStart) {
    return ExpatReader(data, onStart).Run();
}

}  // namespace glide
