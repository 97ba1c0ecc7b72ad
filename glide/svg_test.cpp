/*
 * Feeds ParseSVG whole documents and checks the resulting view box and paths, or the exact error
 * text together with the kind of error it wraps. The tables cover how elements are matched, which
 * fault is reported and where, and what the XML reader refuses. The last two tests use built
 * documents: one whose entities would expand enormously, and large ones that stress segment count,
 * element count and nesting depth.
 */
#include "glide/svg.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glide/path_data.h"
#include "glide/xml_reader.h"

namespace glide {
namespace {

using Segments = std::vector<Segment>;

// Expected segments are absolute commands with one point each, whatever form the path text used.
Segment m(float x, float y) { return {'M', {Point{x, y}}}; }
Segment l(float x, float y) { return {'L', {Point{x, y}}}; }

TEST(ParseSVG, ReadsViewBoxAndPaths) {
    // The raw string has its own delimiter because the text contains a closing parenthesis
    // followed by a quote, in the transform attribute, which would end a plain raw string early.
    auto icon = ParseSVG(R"svg(<?xml version="1.0" encoding="utf-8"?>
<!-- an icon -->
<svg xmlns="http://www.w3.org/2000/svg" viewBox="-1 -2 24 48" width="24">
  <title>Bell &amp; book</title>
  <g transform="scale(2)" style="fill:red">
    <path id="a" d="M0 0L10 0 10 10Z"/>
    <circle cx="1" cy="1" r="3"/>
    <path/>
  </g>
  text between
  <path d="m1 1 2 2"></path>
</svg>
)svg");
    ASSERT_TRUE(icon) << icon.error().Message();
    // The view box comes from its own attribute; the width of 24 plays no part. The transform on
    // the group is not applied either, so the points below are unscaled.
    EXPECT_EQ(icon->ViewBox, (std::array<float, 4>{-1, -2, 24, 48}));
    ASSERT_EQ(icon->Paths.size(), 3u);
    // The pair after "L10 0" has no letter and repeats the line command.
    EXPECT_EQ(icon->Paths[0], (Segments{m(0, 0), l(10, 0), l(10, 10), Segment{'Z'}}));
    // A path without "d" still takes a place in the list, as an empty one.
    EXPECT_EQ(icon->Paths[1], Segments{});
    // Lower-case commands are relative and a second pair after a move is a line, so "m1 1 2 2"
    // ends at 1 + 2 = 3 in both directions.
    EXPECT_EQ(icon->Paths[2], (Segments{m(1, 1), l(3, 3)}));
}

TEST(ParseSVG, MatchesElementsByLocalNameOnly) {
    struct Case {
        std::string Doc;
        std::array<float, 4> ViewBox;
        size_t Paths;
    };
    // In the case-sensitivity document the "d" value is not valid path data. It passes only
    // because "Path" is not taken for a path, so its attributes are not read.
    const std::vector<Case> cases = {
        {R"(<s:svg xmlns:s="http://www.w3.org/2000/svg" viewBox="0,0,24,24"><s:path d="M1 1"/></s:svg>)",
         {0, 0, 24, 24}, 1},
        // Unbound prefixes are no fault of a tokenizer that ignores them.
        {R"(<x:svg viewBox="0 0 1 2"><y:path d="M1 1"/><z:path/></x:svg>)", {0, 0, 1, 2}, 2},
        // Names are case-sensitive.
        {R"(<svg viewBox="0 0 1 1"><Path d="nonsense"/><PATH/></svg>)", {0, 0, 1, 1}, 0},
        // A later svg element replaces the view box.
        {R"(<svg viewBox="0 0 1 1"><svg viewBox="0 0 2 3"/></svg>)", {0, 0, 2, 3}, 0},
        // The view box may come after the paths.
        {R"(<g><path d="M1 1"/><svg viewBox="0 0 5 5"/></g>)", {0, 0, 5, 5}, 1},
        // Attribute values are unescaped before they are read.
        {R"(<svg viewBox="0&#32;0&#x20;4&#9;4"/>)", {0, 0, 4, 4}, 0},
        // A byte order mark and a document type without entities are fine.
        {"\xEF\xBB\xBF<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
         "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\"><svg viewBox=\"0 0 8 8\"/>",
         {0, 0, 8, 8}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Doc);
        auto icon = ParseSVG(c.Doc);
        ASSERT_TRUE(icon) << icon.error().Message();
        EXPECT_EQ(icon->ViewBox, c.ViewBox);
        EXPECT_EQ(icon->Paths.size(), c.Paths);
    }
}

TEST(ParseSVG, ReportsEveryFaultWithItsText) {
    struct Case {
        std::string Doc;
        std::string Want;
        const platform::Error* Kind;
    };
    // This prefix is 25 characters long, so text appended to it starts at column 26. In the
    // mismatched tag case the path element takes 16 more, the closing tag starts at column 42, and
    // the column reported, 44, is that of the name after "</".
    const std::string ok = R"(<svg viewBox="0 0 24 24">)";
    // Offsets in path errors count from 0 within the "d" value: in "M0 0 Q1 1 2 2" the Q is at 5.
    // The view box with 1e39 fails because the number is too large for a float. The one with a tab
    // shows a space in the message, as XML turns a literal tab in an attribute into a space. An
    // undefined entity in an attribute is reported at the start of its element, one in text at its
    // own place.
    const std::vector<Case> cases = {
        // The view box.
        {R"(<path d="M0 0"/>)", "glide: svg: missing viewBox", &ErrMissingViewBox},
        {"", "glide: svg: missing viewBox", &ErrMissingViewBox},
        {"  <!-- nothing --> ", "glide: svg: missing viewBox", &ErrMissingViewBox},
        {R"(<svg viewBox="0 0 24"/>)", R"(glide: svg: invalid viewBox "0 0 24")", &ErrInvalidViewBox},
        {R"(<svg viewBox="0 0 0 24"/>)", R"(glide: svg: invalid viewBox "0 0 0 24")",
         &ErrInvalidViewBox},
        {R"(<svg viewBox="0 0 24 0"/>)", R"(glide: svg: invalid viewBox "0 0 24 0")",
         &ErrInvalidViewBox},
        {R"(<svg viewBox="0 0 -24 24"/>)", R"(glide: svg: invalid viewBox "0 0 -24 24")",
         &ErrInvalidViewBox},
        {R"(<svg viewBox="0 0 24 24 24"/>)", R"(glide: svg: invalid viewBox "0 0 24 24 24")",
         &ErrInvalidViewBox},
        {R"(<svg viewBox="0 0 2x 24"/>)", R"(glide: svg: invalid viewBox "0 0 2x 24")",
         &ErrInvalidViewBox},
        {R"(<svg viewBox=""/>)", R"(glide: svg: invalid viewBox "")", &ErrInvalidViewBox},
        {R"(<svg width="24"/>)", R"(glide: svg: invalid viewBox "")", &ErrInvalidViewBox},
        {R"(<svg viewBox="0 0 1e39 1"/>)", R"(glide: svg: invalid viewBox "0 0 1e39 1")",
         &ErrInvalidViewBox},
        {"<svg viewBox='&quot;\t'/>", R"(glide: svg: invalid viewBox "\" ")", &ErrInvalidViewBox},
        // A bad view box fails even when an earlier one was good.
        {ok + R"(<svg viewBox="1"/></svg>)", R"(glide: svg: invalid viewBox "1")", &ErrInvalidViewBox},
        // Paths, named by their id.
        {ok + R"(<path id="p1" d="M0 0 Q1 1 2 2"/></svg>)",
         "glide: svg: path p1: glide: invalid number at offset 5", &ErrInvalidNumber},
        {ok + R"(<path d="0 0 L1 1"/></svg>)",
         "glide: svg: path : glide: path data must start with a command", &ErrPathStart},
        {ok + R"(<path id="z" d="M0 0z1"/></svg>)",
         "glide: svg: path z: glide: command expected after close at offset 5", &ErrAfterClose},
        // The first fault in document order is the one reported.
        {ok + R"(<path id="a" d="M"/><path id="b" d="x"/></svg>)",
         "glide: svg: path a: glide: invalid number at offset 1", &ErrInvalidNumber},
        {ok + R"(<path id="a" d="x"/></svg><junk>)",
         "glide: svg: path a: glide: path data must start with a command", &ErrPathStart},
        {ok + R"(<path d="M0 0"/></sv>)",
         "glide: svg: mismatched tag at line 1, column 44", &ErrMalformedXML},
        // Malformed XML.
        {ok + "<path d=\"M0 0\">", "glide: svg: document ends inside an element at line 1, column 41",
         &ErrMalformedXML},
        {ok + "<path d=M0/></svg>", "glide: svg: not well-formed (invalid token) at line 1, column 34",
         &ErrMalformedXML},
        {ok + "<path d=\"1\" d=\"2\"/></svg>",
         "glide: svg: duplicate attribute at line 1, column 38", &ErrMalformedXML},
        {ok + "</svg><svg viewBox=\"0 0 1 1\"/>",
         "glide: svg: junk after document element at line 1, column 32", &ErrMalformedXML},
        {"x" + ok + "</svg>", "glide: svg: not well-formed (invalid token) at line 1, column 2", &ErrMalformedXML},
        {ok + "&#0;</svg>", "glide: svg: reference to invalid character number at line 1, column 26",
         &ErrMalformedXML},
        {ok + "\xff</svg>", "glide: svg: not well-formed (invalid token) at line 1, column 26",
         &ErrMalformedXML},
        // Entities: only the predefined ones exist, whatever a document
        // type says, and none may be declared.
        {ok + "&nbsp;</svg>", "glide: svg: undefined entity at line 1, column 26", &ErrMalformedXML},
        {R"(<svg viewBox="0 0 1 1&foo;"/>)", "glide: svg: undefined entity at line 1, column 1",
         &ErrMalformedXML},
        {"<!DOCTYPE svg SYSTEM \"svg.dtd\"><svg viewBox=\"0 &foo; 0 1 1\"/>",
         "glide: svg: undefined entity &foo; at line 1, column 32", &ErrMalformedXML},
        {"<!DOCTYPE svg SYSTEM \"svg.dtd\"><svg viewBox=\"0 0 1 1\">&bar;</svg>",
         "glide: svg: undefined entity &bar; at line 1, column 55", &ErrMalformedXML},
        {"<!DOCTYPE svg [<!ENTITY a \"0 0 1 1\">]><svg viewBox=\"&a;\"/>",
         "glide: svg: entity declaration a not allowed at line 1, column 27", &ErrMalformedXML},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><svg viewBox=\"0 0 1 1\"/>",
         "glide: svg: unsupported encoding ISO-8859-1 at line 1, column 1", &ErrMalformedXML},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Doc);
        auto got = ParseSVG(c.Doc);
        // Fatal, because the lines after it read the error of a failed result.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.Want);
        // Callers can tell faults apart by kind, so wrapping with more text must keep the kind
        // recognisable.
        EXPECT_TRUE(got.error().Is(*c.Kind));
    }
}

TEST(ParseSVG, RefusesExponentialEntityExpansion) {
    // a0 is 8 characters and each later entity doubles the one before, so a29 would expand to 8 *
    // 2^29 characters, which is 4 GiB. The test ends quickly only if the document is refused
    // without expanding it.
    std::string doc = "<!DOCTYPE svg [<!ENTITY a0 \"0 0 1 1 \">";
    for (int i = 1; i < 30; i++)
        doc += fmt::format("<!ENTITY a{} \"&a{};&a{};\">", i, i - 1, i - 1);
    doc += "]><svg viewBox=\"&a29;\"/>";
    auto got = ParseSVG(doc);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrMalformedXML)) << got.error().Message();
}

TEST(ParseSVG, ReadsAMegabyteDocumentOfTheWorstShape) {
    // A megabyte of single-letter closes makes the most segments per byte;
    // a megabyte of tiny elements makes the most tokens.
    std::string closes = R"(<svg viewBox="0 0 1 1"><path d="M0 0)";
    closes.append(1 << 20, 'z');
    closes += R"("/></svg>)";
    auto icon = ParseSVG(closes);
    ASSERT_TRUE(icon) << icon.error().Message();
    // One segment for the move and one for each of the 2^20 closes.
    EXPECT_EQ(icon->Paths[0].size(), (1u << 20) + 1);

    std::string elements = R"(<svg viewBox="0 0 1 1">)";
    while (elements.size() < (1 << 20)) elements += "<path/>";
    elements += "</svg>";
    icon = ParseSVG(elements);
    ASSERT_TRUE(icon) << icon.error().Message();
    // The opening tag is 23 bytes and each path element 7. The loop stops at the first size of at
    // least 2^20, so the count is (2^20 - 23) / 7 rounded up, which adding 6 before the division
    // gives: 149794.
    EXPECT_EQ(icon->Paths.size(), ((1u << 20) - 23 + 6) / 7);

    // 65536 open elements at once: a reader that called itself for each level would need as many
    // stack frames.
    std::string nested = R"(<svg viewBox="0 0 1 1">)";
    for (int i = 0; i < 65536; i++) nested += "<g>";
    for (int i = 0; i < 65536; i++) nested += "</g>";
    nested += "</svg>";
    EXPECT_TRUE(ParseSVG(nested));
}

}  // namespace
}  // namespace glide
