/*
 * Checks read for its results and for its cost. The first test sends a table of small pages
 * through it and compares each whole Document with one built from the short block helpers;
 * describe renders both sides when they differ. The second test builds long pages from repeated
 * units and bounds how much the time grows between two lengths. Every call of read starts a new
 * scan, so the rows share no state and their order does not matter.
 */
#include "cmd/web/reader.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace web {
namespace {

// Level is 0 here and in the other helpers but h, because the reader's flush resets the level and
// only a heading tag sets it again.
Block p(std::string t) { return {BlockKind::Paragraph, 0, std::move(t)}; }
Block h(intptr_t level, std::string t) { return {BlockKind::Heading, level, std::move(t)}; }
Block li(std::string t) { return {BlockKind::Item, 0, std::move(t)}; }
Block pre(std::string t) { return {BlockKind::Preformatted, 0, std::move(t)}; }

// Kind is printed as its enumerator's number, and texts go out raw, so invalid bytes or odd white
// space appear unescaped in the message.
std::string describe(const Document& d) {
    std::string s = "title \"" + d.Title + "\"";
    for (const Block& b : d.Blocks) {
        s += "\n  kind " + std::to_string(intptr_t(b.Kind)) + " level " + std::to_string(b.Level) + " \"" + b.Text + "\"";
    }
    return s;
}

struct Case {
    const char* Name;
    // Built from a literal, which ends at its first zero byte; a page holding one would need an
    // explicit length.
    std::string Page;
    Document Want;
};

TEST(Read, ReducesPagesToArticles) {
    // Some rows rest on details of the scan. In "<svg><svg></svg>x</svg>y" the hidden depth goes
    // 1, 2, 1, so x is dropped, then 0, so y is kept. "<!-->" is complete because the search for
    // "-->" starts at the "<" and matches at offset 2. "figcaptions" has 11 letters, one over the
    // longest name, and so ends no block. The last escape of the white space row stands in a
    // literal of its own, since the "c" after it would be read as another hex digit.
    const Case cases[] = {
        {"empty page", "", {}},
        {"no tags", "  plain\n  text  here ", {"", {p("plain text here")}}},
        {"a < with no > stops the scan", "a<b", {"", {p("a")}}},
        {"unterminated comment", "x<!-- never closed <p>y", {"", {p("x")}}},
        {"'<!-->' is a whole comment", "x<!-->y", {"", {p("xy")}}},
        {"comment hides tags", "a<!-- <p> -->b", {"", {p("ab")}}},
        {"title collapsed, never in a block", "<p>x<title> A  <b>B</b> </title>y</p>", {"A B", {p("xy")}}},
        {"title inside a hidden element", "<svg><title>Icon</title>drawn</svg>text", {"Icon", {p("text")}}},
        {"two paragraphs", "<p>one</p><p>two</p>", {"", {p("one"), p("two")}}},
        {"inline tags join text", "<p>one<b>two</b></p>", {"", {p("onetwo")}}},
        {"br breaks blocks", "one<br>two", {"", {p("one"), p("two")}}},
        {"self-closing br", "one<br/>two", {"", {p("one"), p("two")}}},
        {"heading level", "<h2>Intro</h2>", {"", {h(2, "Intro")}}},
        {"h7 is no block", "<h7>x</h7>", {"", {p("x")}}},
        {"upper-case names", "<H1>Big</H1><P>small", {"", {h(1, "Big"), p("small")}}},
        {"items", "<li>a</li><li>b</li>", {"", {li("a"), li("b")}}},
        {"definition lists", "<dt>t</dt><dd>d</dd>", {"", {li("t"), p("d")}}},
        {"pre keeps white space", "<pre>\n  x = 1\n\n</pre>", {"", {pre("  x = 1")}}},
        {"br ends a pre block, inline tags vanish", "<pre>a <b>b</b>\n<br>  c\n</pre>", {"", {pre("a b"), p("c")}}},
        {"'<' before a space is text", "<p>a < b <= c</p>", {"", {p("a < b <= c")}}},
        {"table row", "<tr><td>a</td><td>b</td></tr>", {"", {p("a b")}}},
        {"header cells", "<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table>",
         {"", {p("k v"), p("1 2")}}},
        {"script with <", "<script>if (a < b) x()</script>text", {"", {p("text")}}},
        {"self-closing hidden", "<svg/>text", {"", {p("text")}}},
        {"hidden depth counts names", "<svg><svg></svg>x</svg>y", {"", {p("y")}}},
        {"any hidden closing closes a level", "<style><script></style>x</script>y", {"", {p("y")}}},
        {"stray closing hidden", "a</style>b", {"", {p("ab")}}},
        {"tags inside hidden ignored", "<p>a<noscript><p>b</p></noscript>c</p>", {"", {p("ac")}}},
        {"head dropped", "<html><head><meta charset=utf-8><title>T</title></head><body><p>x</body></html>",
         {"T", {p("x")}}},
        {"references", "Fish &amp; chips&nbsp;&nbsp;today", {"", {p("Fish & chips today")}}},
        {"only nbsp makes no block", "<p>&nbsp;</p><p> \t </p><p>\xe3\x80\x80</p>", {}},
        {"reference split by a tag is not decoded", "&am<b></b>p;", {"", {p("&amp;")}}},
        {"references in the title", "<title>a&lt;b &#x41;</title>", {"a<b A", {}}},
        {"doctype", "<!DOCTYPE html><p>x", {"", {p("x")}}},
        {"'/ p' has the empty name", "a</ p>b", {"", {p("ab")}}},
        {"name cut at newline", "a<br\nclass=x>b", {"", {p("a"), p("b")}}},
        {"'>' in an attribute ends the tag", "<p title=\"a>b\">c</p>", {"", {p("b\">c")}}},
        {"text outside elements", "top<div>in</div>after", {"", {p("top"), p("in"), p("after")}}},
        {"unicode white space collapses", "a\xc2\xa0\xe2\x80\x83 b\xe2\x80\xa8" "c", {"", {p("a b c")}}},
        {"invalid UTF-8 passes through", "a\xff\xfe b", {"", {p("a\xff\xfe b")}}},
        {"heading kind ends with the block", "<h3>h</h3>after", {"", {h(3, "h"), p("after")}}},
        {"empty block keeps no kind", "<li></li>text", {"", {p("text")}}},
        {"longest block name", "a<figcaption>b", {"", {p("a"), p("b")}}},
        {"a longer name is unknown", "a<figcaptions>b<scriptorium>c", {"", {p("abc")}}},
        {"U+0130 lowers to i", "<L\xc4\xb0>x", {"", {li("x")}}},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every row that fails, each by its name.
    for (const Case& c : cases) {
        const Document got = read(c.Page);
        EXPECT_EQ(got, c.Want) << c.Name << ":\n got " << describe(got) << "\nwant " << describe(c.Want);
    }
}

// A page of any shape reduces in time linear in its length: a unit repeated
// after a prefix (one tag, comment or reference that never ends), at 4 MiB
// against 512 KiB. Eight times the length may take eight times as long, not
// the 64 times of work that grows with the square. The reading task's own
// processor time, the best of a few runs of each, keeps a loaded machine's
// other work out of the ratio.
TEST(Read, HardShapesReduceInTimeLinearInTheirLength) {
    // 524288 and 4194304 bytes, a ratio of 8. The limit of 24 below leaves three times that for
    // noise and still lies well under 64.
    const size_t small = 512 << 10, large = 4 << 20;
    struct Shape {
        // Prefix stands once and Unit fills the rest: "<p" with " a=b" makes one tag nearly as
        // long as the page, while an empty prefix with "<div>" makes a great many short ones.
        std::string Prefix, Unit;
    };
    const Shape shapes[] = {
        {"", "<"},         {"", "< "},          {"", "<1"},        {"", "<<a"},          {"", "<!--"},
        {"", "<!-"},       {"", "<!"},          {"", "</"},        {"", "<?"},           {"", "&"},
        {"", "&amp"},      {"", "&#x"},         {"", "&#"},        {"", "&notin"},       {"", "&notinx"},
        {"", "&nbsp;"},    {"", "<svg>"},       {"", "<div>"},     {"", "</p><p>"},      {"", "<a><b>"},
        {"", "<td>"},      {"", "a "},          {"", "\xe3\x80\x80"}, {"", "<pre>\n"},     {"", "<title>x"},
        {"<title>", "&"},  {"<p title=\"", "a"}, {"<p", " a=b"},   {"<!--", "-"},       {"<script>", "<"},
        {"&#", "1"},       {"&#x", "f"},        {"&", "a"},        {"<svg>", "</p><p>"},
    };
    // Stops at the first length of at least size, so a page may run over by part of a unit; the
    // reserve covers that and the two closing bytes.
    auto page = [](const Shape& shape, size_t size) {
        std::string p = shape.Prefix;
        p.reserve(size + shape.Unit.size() + 2);
        while (p.size() < size) p += shape.Unit;
        // The final ">" gives an open tag its end, so "<p title=..." is handled as a tag over the
        // whole length. An open "<!--" stays unterminated, because "x>" does not complete "-->".
        return p + "x>";
    };
    // The reading task's own processor time: what other work on the
    // machine takes of the processor does not count.
    auto cpuSeconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    auto bestOf = [&](int runs, const std::string& p) {
        // Larger than any real run in seconds, so the first measurement replaces it.
        double best = 1e9;
        for (int i = 0; i < runs; i++) {
            const double start = cpuSeconds();
            (void)read(p);
            best = std::min(best, cpuSeconds() - start);
        }
        return best;
    };
    for (const Shape& shape : shapes) {
        // The page is built before bestOf reads the clock and is reused for all its runs, so
        // building it is not timed. With the floor, a short page read in 0.2 ms counts as 1 ms,
        // and the long one may then take up to 24 ms.
        const double smallTime = bestOf(3, page(shape, small));
        const double largeTime = bestOf(2, page(shape, large));
        // A floor of 1 ms for the short page: below it the clock's own cost
        // and the page's allocation weigh more than the reading.
        EXPECT_LT(largeTime / std::max(smallTime, 1e-3), 24.0)
            << "repeating " << shape.Prefix << shape.Unit << ": " << smallTime << " s, then " << largeTime << " s";
    }
}

}  // namespace
}  // namespace web
