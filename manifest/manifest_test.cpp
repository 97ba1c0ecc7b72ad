/*
 * Feeds whole JSON documents to Parse and compares the outcome, the error text and the error kind,
 * then tries the methods on manifests built by hand. The tables pair an input with its expected
 * error, where an empty text means success. Small helpers quote values as JSON and build icons of
 * an exact size, so the size limit can be met to the byte. The tests share only constants and
 * these helpers.
 */
#include "manifest/manifest.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "glide/path_data.h"
#include "glide/svg.h"
#include "glide/xml_reader.h"
#include "manifest/permissions.h"

namespace manifest {
namespace {

// A JSON string literal holding `s`, for building manifests.
std::string jsonText(std::string_view s) { return platform::json::Marshal(std::string(s)); }

const std::string goodIcon =
    R"(<svg viewBox="0 0 24 24"><path d="M4 4h16v16H4z"/></svg>)";

// An icon of exactly `size` bytes: a good icon padded with a comment.
std::string iconOfSize(size_t size) {
    std::string icon = R"(<svg viewBox="0 0 24 24"><path d="M4 4h16v16H4z"/><!--)";
    // The closing text added next is 9 bytes long, so the total comes to size exactly. The opening
    // text has 54 bytes, so size must be at least 63; below that the unsigned subtraction wraps
    // round.
    icon.append(size - icon.size() - 9, 'x');
    icon += "--></svg>";
    return icon;
}

TEST(Parse, AcceptsGoodManifests) {
    // The smallest manifest: a name alone. Title must come out as a copy of it.
    auto notes = Parse(R"({"name":"notes"})");
    ASSERT_TRUE(notes) << notes.error().Message();
    EXPECT_EQ(notes->Name, "notes");
    EXPECT_EQ(notes->Title, "notes");
    EXPECT_TRUE(notes->Permissions.empty());

    // The doubled braces are fmt's way to write a single one; the lone {} takes the icon, whose
    // quotes jsonText has to escape before it can stand inside JSON.
    auto full = Parse(fmt::format(
        R"({{"name":"web","title":"Web reader","permissions":["network","documents"],)"
        R"("schemes":["http","https","web+zem"],"types":[".html",".htm"],"icon":{},"colour":"#FF1E4B"}})",
        jsonText(goodIcon)));
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_EQ(*full, (Manifest{"web", "Web reader", {"network", "documents"},
                               {"http", "https", "web+zem"}, {".html", ".htm"}, goodIcon, "#FF1E4B"}));
}

TEST(Parse, ReadsKeysStrictlyButWithoutRegardToCase) {
    struct Case {
        std::string JSON;
        std::string Want;  // the error, or empty for success
    };
    // The unknown-key rows check that a misspelt key is refused, even beside a valid name, and not
    // skipped. In types[1] the index counts from 0, so it points at the number 7.
    const std::vector<Case> cases = {
        {R"({"Name":"notes"})", ""},
        {R"({"NAME":"notes","TiTlE":"Notes","PERMISSIONS":["network"],"Colour":"#000000"})", ""},
        {R"({"name":"notes","color":"#000000"})", R"(manifest: json: unknown key "color")"},
        {R"({"name":"notes","extra":{"nested":[1,2,3]}})", R"(manifest: json: unknown key "extra")"},
        {R"({"title":"Notes","nam":"notes"})", R"(manifest: json: unknown key "nam")"},
        // Only the first JSON value counts; what follows is not examined.
        {R"({"name":"notes"} {"name":".."})", ""},
        {R"({"name":"notes"}garbage, "not json)", ""},
        {"\n\t {\"name\":\"notes\"}\n", ""},
        // Decoding faults.
        {"", "manifest: json: "},
        {"[]", "manifest: json: expected an object, found a list"},
        {R"("notes")", "manifest: json: expected an object, found a string"},
        {R"({"name":5})", R"(manifest: json: key "name": expected a string, found number 5)"},
        {R"({"name":"notes","permissions":"network"})",
         R"(manifest: json: key "permissions": expected a list, found a string)"},
        {R"({"name":"notes","types":[".txt",7]})",
         R"(manifest: json: key "types[1]": expected a string, found number 7)"},
        {R"({"name":"notes",})", "manifest: json: "},
        {R"({"name":"notes")", "manifest: json: "},
        {"{\"name\":\"not\xffs\"}", "manifest: json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.JSON);
        auto got = Parse(c.JSON);
        if (c.Want.empty()) {
            ASSERT_TRUE(got) << got.error().Message();
            // For the row with two objects this also shows that the first one was used: its name
            // is notes, while the second one's is .. and would be refused.
            EXPECT_EQ(got->Name, "notes");
        } else {
            ASSERT_FALSE(got);
            // Syntax errors carry the JSON reader's own position text.
            if (c.Want == "manifest: json: ")
                EXPECT_TRUE(got.error().Message().starts_with(c.Want)) << got.error().Message();
            else
                EXPECT_EQ(got.error().Message(), c.Want);
        }
    }
    // Adding the manifest prefix must not hide the JSON reader's kind from Is.
    EXPECT_TRUE(Parse(R"({"name":"notes","color":""})").error().Is(platform::json::ErrUnknownKey));
    EXPECT_TRUE(Parse(R"({"name":7})").error().Is(platform::json::ErrType));
    EXPECT_TRUE(Parse("{").error().Is(platform::json::ErrSyntax));
}

// The last rows hold several faults at once, so the order of the rules matters: moving the name
// check behind the others, or the colour before the icon, changes the reported error and fails a
// row.
TEST(Parse, ReportsEachRuleWithItsText) {
    struct Case {
        std::string Fields;  // JSON members after the name
        std::string Name;
        std::string Want;
        const platform::Error* Kind;
    };
    const std::string long64(64, 'n');
    // Long names, schemes, types and icons come in pairs, one at the limit and one a byte beyond.
    // Positions can be counted by hand: in M0 0 Q1 1 2 2 the Q stands at offset 5, counted from 0.
    // The mismatched tag follows 29 characters, and column 32, counted from 1, is where its name
    // starts after the bracket and slash.
    const std::vector<Case> cases = {
        // Names.
        {"", long64, "", nullptr},
        {"", "My Notes", "", nullptr},
        {"", std::string(65, 'n'), fmt::format(R"(manifest: bad name "{}")", std::string(65, 'n')),
         &ErrBadName},
        {"", "", R"(manifest: bad name "")", &ErrBadName},
        {"", ".", R"(manifest: bad name ".")", &ErrBadName},
        {"", "..", R"(manifest: bad name "..")", &ErrBadName},
        {"", "a/b", R"(manifest: bad name "a/b")", &ErrBadName},
        {"", std::string("a\0b", 3), R"(manifest: bad name "a\x00b")", &ErrBadName},
        // Permissions.
        {R"("permissions":["network","Network"])", "notes", R"(manifest: unknown permission "Network")",
         &ErrUnknownPermission},
        {R"("permissions":[""])", "notes", R"(manifest: unknown permission "")", &ErrUnknownPermission},
        {R"("permissions":["network","camera","bluetooth","wifi"])", "notes",
         R"(manifest: unknown permission "bluetooth")", &ErrUnknownPermission},
        // Schemes.
        {R"("schemes":["web+zem","x-a.b",")" + std::string(32, 's') + R"("])", "notes", "", nullptr},
        {R"("schemes":[")" + std::string(33, 's') + R"("])", "notes",
         fmt::format(R"(manifest: bad scheme "{}")", std::string(33, 's')), &ErrBadScheme},
        {R"("schemes":["https","2go"])", "notes", R"(manifest: bad scheme "2go")", &ErrBadScheme},
        {R"("schemes":["my_app"])", "notes", R"(manifest: bad scheme "my_app")", &ErrBadScheme},
        {R"("schemes":["HTTP"])", "notes", R"(manifest: bad scheme "HTTP")", &ErrBadScheme},
        // Types.
        {R"("types":[".a",".txt",".)" + std::string(15, 'x') + R"("])", "notes", "", nullptr},
        {R"("types":["."])", "notes", R"(manifest: bad type ".")", &ErrBadType},
        {R"("types":["txt"])", "notes", R"(manifest: bad type "txt")", &ErrBadType},
        {R"("types":[".Txt"])", "notes", R"(manifest: bad type ".Txt")", &ErrBadType},
        {R"("types":[".)" + std::string(16, 'x') + R"("])", "notes",
         fmt::format(R"(manifest: bad type ".{}")", std::string(16, 'x')), &ErrBadType},
        // Colours.
        {R"("colour":"#a0b0c0")", "notes", "", nullptr},
        {R"("colour":"#ABCDEF")", "notes", "", nullptr},
        {R"("colour":"")", "notes", "", nullptr},
        {R"("colour":"a0b0c0")", "notes", R"(manifest: bad colour "a0b0c0")", &ErrBadColour},
        {R"("colour":"#a0b0c0d")", "notes", R"(manifest: bad colour "#a0b0c0d")", &ErrBadColour},
        {R"("colour":"#abc")", "notes", R"(manifest: bad colour "#abc")", &ErrBadColour},
        {R"("colour":"#a0b0cg")", "notes", R"(manifest: bad colour "#a0b0cg")", &ErrBadColour},
        // Icons: the size first, then the SVG reader.
        {R"("icon":)" + jsonText(iconOfSize(MaxIcon)), "notes", "", nullptr},
        {R"("icon":")" + std::string(MaxIcon, 'x') + "\"", "notes",
         "manifest: icon: glide: svg: syntax error at line 1, column 1", &glide::ErrMalformedXML},
        {R"("icon":)" + jsonText(iconOfSize(MaxIcon + 1)), "notes",
         "manifest: icon of 16385 bytes, more than 16384", &ErrIconTooBig},
        // Too long and no SVG at all: the size is the fault reported.
        {R"("icon":")" + std::string(MaxIcon + 1, 'x') + "\"", "notes",
         "manifest: icon of 16385 bytes, more than 16384", &ErrIconTooBig},
        {R"("icon":)" + jsonText(R"(<path d="M0 0"/>)"), "notes",
         "manifest: icon: glide: svg: missing viewBox", &glide::ErrMissingViewBox},
        {R"("icon":)" + jsonText(R"(<svg viewBox="0 0 24"/>)"), "notes",
         R"(manifest: icon: glide: svg: invalid viewBox "0 0 24")", &glide::ErrInvalidViewBox},
        {R"("icon":)" + jsonText(R"(<svg viewBox="0 0 1 1"><path id="p" d="M0 0 Q1 1 2 2"/></svg>)"),
         "notes", "manifest: icon: glide: svg: path p: glide: invalid number at offset 5",
         &glide::ErrInvalidNumber},
        {R"("icon":)" + jsonText(R"(<svg viewBox="0 0 1 1"><path></svg>)"), "notes",
         "manifest: icon: glide: svg: mismatched tag at line 1, column 32", &glide::ErrMalformedXML},
        {R"("icon":"not svg")", "notes",
         "manifest: icon: glide: svg: syntax error at line 1, column 1", &glide::ErrMalformedXML},
        // Only the first fault is reported, in the order of the rules.
        {R"("permissions":["nope"],"colour":"red")", "notes", R"(manifest: unknown permission "nope")",
         &ErrUnknownPermission},
        {R"("colour":"red","types":["x"],"schemes":["X"],"permissions":["nope"])", "..",
         R"(manifest: bad name "..")", &ErrBadName},
        {R"("colour":"red","types":["x"],"schemes":["X"])", "notes", R"(manifest: bad scheme "X")",
         &ErrBadScheme},
        {R"("colour":"red","icon":"<svg/>","types":["x"])", "notes", R"(manifest: bad type "x")",
         &ErrBadType},
        {R"("colour":"red","icon":"<svg/>")", "notes", R"(manifest: icon: glide: svg: invalid viewBox "")",
         &glide::ErrInvalidViewBox},
    };
    for (const auto& c : cases) {
        // The comma goes in only with further members, since a trailing one is a syntax error.
        // jsonText escapes the name, which lets a zero byte through to the name rule.
        std::string json = "{\"name\":" + jsonText(c.Name) + (c.Fields.empty() ? "" : ",") + c.Fields + "}";
        // Some icon rows run to over 16,000 bytes, so the trace is cut short.
        SCOPED_TRACE(json.substr(0, 200));
        auto got = Parse(json);
        if (c.Want.empty()) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(got->Name, c.Name);
            // Accepted rows have a null Kind, so they must not reach the checks below.
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.Want);
        EXPECT_TRUE(got.error().Is(*c.Kind));
    }
}

TEST(Parse, ReadsAMegabyteManifest) {
    // Many small list items make the most JSON values per byte.
    std::string json = R"({"name":"notes","permissions":["apps")";
    while (json.size() < (1 << 20)) json += R"(,"apps")";
    json += "]}";
    // The list holds one name many times over: repeats are accepted and kept, not merged.
    auto got = Parse(json);
    ASSERT_TRUE(got) << got.error().Message();
    // The fixed parts take 39 bytes, 37 before the repeats and 2 after, and each repeat takes 7.
    // For k repeats, 39 + 7k - 38 = 7k + 1, which divides by 7 to k; the first item makes it k +
    // 1.
    EXPECT_EQ(got->Permissions.size(), (json.size() - 38) / 7 + 1);
}

TEST(Manifest, DeclaresOpensAndMarshal) {
    // Built directly, so none of Parse's rules have been applied; the methods work on the fields
    // as they are.
    Manifest m{"web", "Web", {"network"}, {"https"}, {".html", ".md"}, "", ""};
    EXPECT_TRUE(m.Declares("network"));
    EXPECT_FALSE(m.Declares("Network"));
    EXPECT_FALSE(m.Declares("apps"));
    EXPECT_TRUE(m.Opens("https"));
    EXPECT_TRUE(m.Opens("HTTPS"));
    // A shared beginning is not a match: http is one letter short of https.
    EXPECT_FALSE(m.Opens("http"));
    EXPECT_TRUE(m.OpensFile("/docs/index.html"));
    EXPECT_TRUE(m.OpensFile("README.MD"));
    EXPECT_FALSE(m.OpensFile("notes.txt"));
    // A name without a dot has no extension, even if it spells one.
    EXPECT_FALSE(m.OpensFile("html"));
    // The dot belongs to the folder, and only the part after the last slash is looked at.
    EXPECT_FALSE(m.OpensFile("a.html/readme"));

    // Empty lists and texts are left out; keys in their fixed order.
    EXPECT_EQ(m.Marshal(),
              R"({"name":"web","title":"Web","permissions":["network"],"schemes":["https"],"types":[".html",".md"]})");
    // Only two fields are given; the other five are empty and leave no key behind.
    EXPECT_EQ((Manifest{"notes", "notes"}).Marshal(), R"({"name":"notes","title":"notes"})");

    // The quotes in the title and the icon must be escaped on writing and restored on reading for
    // the round trip to hold.
    Manifest full{"web", "Web \"reader\"", {"network"}, {"https"}, {".html"}, goodIcon, "#A0B0C0"};
    auto back = Parse(full.Marshal());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace manifest
