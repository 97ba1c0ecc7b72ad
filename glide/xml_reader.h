// The start tags of an XML document, read with a strict tokenizer: malformed
// XML, undefined entities and unbalanced tags are errors. Internal to the
// library.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace glide {

// The document is not well-formed XML, or uses what this reader refuses:
// entity declarations (they could expand without bound), undefined entities,
// an encoding other than UTF-8. The text names the fault and its place.
extern const platform::Error ErrMalformedXML;

// One start tag as the handler sees it; valid only during the call.
class StartTag {
public:
    StartTag(std::string_view name, std::span<const char* const> attributes)
        : name_(name), attributes_(attributes) {}

    // The element's name without any namespace prefix ("svg" for "s:svg").
    std::string_view LocalName() const;
    // The value of the first attribute whose name, without any namespace
    // prefix, is `local`; empty when there is none. Only attributes written
    // in the tag count, not defaults from a document type declaration.
    std::string_view Attribute(std::string_view local) const;

private:
    std::string_view name_;
    // Name and value, alternately.
    std::span<const char* const> attributes_;
};

// Calls `onStart` for every start tag in document order. The first error,
// the document's or one the handler returns, ends the reading and is
// returned. A document without any element is a normal, empty document.
platform::Status ReadStartTags(std::string_view data,
                               const std::function<platform::Status(const StartTag&)>& onStart);

}  // namespace glide
