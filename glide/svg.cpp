/*
 * Turns SVG text into a Vector in one pass: ReadStartTags hands start tags to readTag, which sets
 * the view box or appends a path. Values are checked as they are read, and whether a view box was
 * seen at all is decided after the pass.
 */
#include "glide/svg.h"

#include "glide/errorf.h"
#include "glide/path_data.h"
#include "glide/xml_reader.h"
#include "platform/quote.h"

namespace glide {

const platform::Error ErrMissingViewBox = errorf("svg: missing viewBox");
const platform::Error ErrInvalidViewBox = errorf("svg: invalid viewBox");

namespace {

platform::Result<std::array<float, 4>> parseViewBox(std::string_view text) {
    auto numbers = parseNumbers(text);
    // Written as "not greater than zero" so that a NaN would be refused along with zero and
    // negative sizes.
    if (!numbers || numbers->size() != 4 || !((*numbers)[2] > 0) || !((*numbers)[3] > 0))
        return platform::Fail(Wrapf(ErrInvalidViewBox, "svg: invalid viewBox {}", platform::Quote(text)));
    return std::array<float, 4>{(*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]};
}

// What one start tag contributes to the icon.
platform::Status readTag(const StartTag& tag, Vector& icon) {
    std::string_view name = tag.LocalName();
    if (name == "svg") {
        // TRY returns a failure to the caller before ViewBox is changed.
        icon.ViewBox = TRY(parseViewBox(tag.Attribute("viewBox")));
    } else if (name == "path") {
        auto segments = parsePath(tag.Attribute("d"));
        if (!segments) {
            const platform::Error& cause = segments.error();
            return platform::Fail(
                Wrapf(cause, "svg: path {}: {}", tag.Attribute("id"), cause.Message()));
        }
        icon.Paths.push_back(std::move(*segments));
    }
    return platform::Ok();
}

}  // namespace

platform::Result<Vector> ParseSVG(std::string_view data) {
    Vector icon;
    // The icon's own faults, as opposed to the tokenizer's.
    bool iconFault = false;
    auto read = ReadStartTags(data, [&](const StartTag& tag) -> platform::Status {
        auto status = readTag(tag, icon);
        // Records who failed: faults from readTag already begin with "svg: " and are passed on as
        // they are, while those of the XML reader get that prefix below.
        iconFault = !status;
        return status;
    });
    if (!read) {
        if (iconFault) return platform::Fail(read.error());
        return platform::Fail(Wrapf(read.error(), "svg: {}", read.error().Message()));
    }
    // Every accepted view box has a positive width, so zero means none.
    if (icon.ViewBox[2] == 0) return platform::Fail(ErrMissingViewBox);
    return icon;
}

}  // namespace glide
