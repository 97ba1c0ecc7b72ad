#include "cmd/web/reader.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace web {
namespace {

Block P(std::string t) { return {BlockKind::Paragraph, 0, std::move(t)}; }
Block H(intptr_t level, std::string t) { return {BlockKind::Heading, level, std::move(t)}; }
Block Li(std::string t) { return {BlockKind::Item, 0, std::move(t)}; }
Block Pre(std::string t) { return {BlockKind::Preformatted, 0, std::move(t)}; }

std::string describe(const Document& d) {
    std::string s = "title \"" + d.title + "\"";
    for (const Block& b : d.blocks) {
        s += "\n  kind " + std::to_string(intptr_t(b.kind)) + " level " + std::to_string(b.level) + " \"" + b.text + "\"";
    }
    return s;
}

struct Case {
    const char* name;
    std::string page;
    Document want;
};

TEST(Read, ReducesPagesToArticles) {
    const Case cases[] = {
        {"empty page", "", {}},
        {"no tags", "  plain\n  text  here ", {"", {P("plain text here")}}},
        {"a < with no > stops the scan", "a<b", {"", {P("a")}}},
        {"unterminated comment", "x<!-- never closed <p>y", {"", {P("x")}}},
        {"'<!-->' is a whole comment", "x<!-->y", {"", {P("xy")}}},
        {"comment hides tags", "a<!-- <p> -->b", {"", {P("ab")}}},
        {"title collapsed, never in a block", "<p>x<title> A  <b>B</b> </title>y</p>", {"A B", {P("xy")}}},
        {"title inside a hidden element", "<svg><title>Icon</title>drawn</svg>text", {"Icon", {P("text")}}},
        {"two paragraphs", "<p>one</p><p>two</p>", {"", {P("one"), P("two")}}},
        {"inline tags join text", "<p>one<b>two</b></p>", {"", {P("onetwo")}}},
        {"br breaks blocks", "one<br>two", {"", {P("one"), P("two")}}},
        {"self-closing br", "one<br/>two", {"", {P("one"), P("two")}}},
        {"heading level", "<h2>Intro</h2>", {"", {H(2, "Intro")}}},
        {"h7 is no block", "<h7>x</h7>", {"", {P("x")}}},
        {"upper-case names", "<H1>Big</H1><P>small", {"", {H(1, "Big"), P("small")}}},
        {"items", "<li>a</li><li>b</li>", {"", {Li("a"), Li("b")}}},
        {"definition lists", "<dt>t</dt><dd>d</dd>", {"", {Li("t"), P("d")}}},
        {"pre keeps white space", "<pre>\n  x = 1\n\n</pre>", {"", {Pre("  x = 1")}}},
        {"br ends a pre block, inline tags vanish", "<pre>a <b>b</b>\n<br>  c\n</pre>", {"", {Pre("a b"), P("c")}}},
        {"'<' before a space is text", "<p>a < b <= c</p>", {"", {P("a < b <= c")}}},
        {"table row", "<tr><td>a</td><td>b</td></tr>", {"", {P("a b")}}},
        {"header cells", "<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table>",
         {"", {P("k v"), P("1 2")}}},
        {"script with <", "<script>if (a < b) x()</script>text", {"", {P("text")}}},
        {"self-closing hidden", "<svg/>text", {"", {P("text")}}},
        {"hidden depth counts names", "<svg><svg></svg>x</svg>y", {"", {P("y")}}},
        {"any hidden closing closes a level", "<style><script></style>x</script>y", {"", {P("y")}}},
        {"stray closing hidden", "a</style>b", {"", {P("ab")}}},
        {"tags inside hidden ignored", "<p>a<noscript><p>b</p></noscript>c</p>", {"", {P("ac")}}},
        {"head dropped", "<html><head><meta charset=utf-8><title>T</title></head><body><p>x</body></html>",
         {"T", {P("x")}}},
        {"references", "Fish &amp; chips&nbsp;&nbsp;today", {"", {P("Fish & chips today")}}},
        {"only nbsp makes no block", "<p>&nbsp;</p><p> \t </p><p>\xe3\x80\x80</p>", {}},
        {"reference split by a tag is not decoded", "&am<b></b>p;", {"", {P("&amp;")}}},
        {"references in the title", "<title>a&lt;b &#x41;</title>", {"a<b A", {}}},
        {"doctype", "<!DOCTYPE html><p>x", {"", {P("x")}}},
        {"'/ p' has the empty name", "a</ p>b", {"", {P("ab")}}},
        {"name cut at newline", "a<br\nclass=x>b", {"", {P("a"), P("b")}}},
        {"'>' in an attribute ends the tag", "<p title=\"a>b\">c</p>", {"", {P("b\">c")}}},
        {"text outside elements", "top<div>in</div>after", {"", {P("top"), P("in"), P("after")}}},
        {"unicode white space collapses", "a\xc2\xa0\xe2\x80\x83 b\xe2\x80\xa8" "c", {"", {P("a b c")}}},
        {"invalid UTF-8 passes through", "a\xff\xfe b", {"", {P("a\xff\xfe b")}}},
        {"heading kind ends with the block", "<h3>h</h3>after", {"", {H(3, "h"), P("after")}}},
        {"empty block keeps no kind", "<li></li>text", {"", {P("text")}}},
        {"longest block name", "a<figcaption>b", {"", {P("a"), P("b")}}},
        {"a longer name is unknown", "a<figcaptions>b<scriptorium>c", {"", {P("abc")}}},
        {"U+0130 lowers to i", "<L\xc4\xb0>x", {"", {Li("x")}}},
    };
    for (const Case& c : cases) {
        const Document got = read(c.page);
        EXPECT_EQ(got, c.want) << c.name << ":\n got " << describe(got) << "\nwant " << describe(c.want);
    }
}

// A page of any shape reduces in time linear in its length: a unit repeated
// after a prefix (one tag, comment or reference that never ends), at 4 MiB
// against 512 KiB. Eight times the length may take eight times as long, not
// the 64 times of work that grows with the square. The reading task's own
// processor time, the best of a few runs of each, keeps a loaded machine's
// other work out of the ratio.
TEST(Read, HardShapesReduceInTimeLinearInTheirLength) {
    const size_t small = 512 << 10, large = 4 << 20;
    struct Shape {
        std::string prefix, unit;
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
    auto page = [](const Shape& shape, size_t size) {
        std::string p = shape.prefix;
        p.reserve(size + shape.unit.size() + 2);
        while (p.size() < size) p += shape.unit;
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
        double best = 1e9;
        for (int i = 0; i < runs; i++) {
            const double start = cpuSeconds();
            (void)read(p);
            best = std::min(best, cpuSeconds() - start);
        }
        return best;
    };
    for (const Shape& shape : shapes) {
        const double smallTime = bestOf(3, page(shape, small));
        const double largeTime = bestOf(2, page(shape, large));
        // A floor of 1 ms for the short page: below it the clock's own cost
        // and the page's allocation weigh more than the reading.
        EXPECT_LT(largeTime / std::max(smallTime, 1e-3), 24.0)
            << "repeating " << shape.prefix << shape.unit << ": " << smallTime << " s, then " << largeTime << " s";
    }
}

}  // namespace
}  // namespace web
