#include "cmd/web/reader.h"

#include <cstdint>
#include <string>
#include <unordered_set>

#include "cmd/web/references.h"
#include "cmd/web/white_space.h"

namespace web {
namespace {

// Elements whose content is dropped.
const std::unordered_set<std::string_view>& hiddenNames() {
    static const std::unordered_set<std::string_view> names{
        "script", "style", "noscript", "template", "svg", "head", "iframe", "canvas", "select", "button",
    };
    return names;
}

// Elements that end the block being collected.
const std::unordered_set<std::string_view>& blockNames() {
    static const std::unordered_set<std::string_view> names{
        "p",      "div",  "section",    "article", "main",    "header", "footer", "nav", "aside",
        "ul",     "ol",   "li",         "table",   "tr",      "blockquote", "pre", "figure", "figcaption",
        "dl",     "dt",   "dd",         "form",    "hr",      "br",     "address", "h1", "h2",
        "h3",     "h4",   "h5",         "h6",      "body",    "html",
    };
    return names;
}

// The longest name either table holds ("figcaption"); a longer name is
// treated like any other unknown one.
constexpr size_t longestName = 10;

// A tag's name: the tag text without its leading "/" and "!", in lower case,
// cut before the first space, tab, line feed, carriage return or "/". Only
// names of the tables matter, so the name is built in `buf` and a longer one
// comes back empty (like every other unknown name, it is ignored).
std::string_view tagName(std::string_view tag, char (&buf)[longestName + 1]) {
    size_t i = 0;
    while (i < tag.size() && (tag[i] == '/' || tag[i] == '!')) i++;
    size_t n = 0;
    for (; i < tag.size(); i++) {
        const char c = tag[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') break;
        char lower;
        // The only letters outside ASCII whose lower case is an ASCII letter:
        // U+0130 (capital I with dot) and U+212A (Kelvin sign).
        if (uint8_t(c) == 0xC4 && i + 1 < tag.size() && uint8_t(tag[i + 1]) == 0xB0) {
            lower = 'i';
            i += 1;
        } else if (uint8_t(c) == 0xE2 && i + 2 < tag.size() && uint8_t(tag[i + 1]) == 0x84 &&
                   uint8_t(tag[i + 2]) == 0xAA) {
            lower = 'k';
            i += 2;
        } else {
            lower = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
        }
        if (n == longestName) return {};
        buf[n++] = lower;
    }
    return {buf, n};
}

// Where markup begins: a "<" followed by a letter, "/", "!" or "?", or one
// that ends the page. Any other "<" (as in "if (a < b)") is text, as HTML's
// own tokenizer reads it.
size_t findMarkup(std::string_view page) {
    for (size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at + 1)) {
        if (at + 1 == page.size()) return at;
        const char c = page[at + 1];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?') {
            return at;
        }
    }
    return std::string_view::npos;
}

class Scan {
public:
    Document Run(std::string_view page) {
        while (!page.empty()) {
            const size_t lt = findMarkup(page);
            const std::string_view text = page.substr(0, lt);
            if (!text.empty()) takeText(text);
            if (lt == std::string_view::npos) break;
            page.remove_prefix(lt);
            if (page.starts_with("<!--")) {
                const size_t close = page.find("-->");
                if (close == std::string_view::npos) break;
                page.remove_prefix(close + 3);
                continue;
            }
            const size_t gt = page.find('>');
            if (gt == std::string_view::npos) break;
            takeTag(page.substr(1, gt - 1));
            page.remove_prefix(gt + 1);
        }
        flush();
        std::string title;
        AppendCollapsed(title, rawTitle_);
        doc_.Title = std::move(title);
        return std::move(doc_);
    }

private:
    void takeText(std::string_view text) {
        if (inTitle_) {
            AppendDecoded(rawTitle_, text);
        } else if (skip_ == 0) {
            AppendDecoded(text_, text);
        }
    }

    void takeTag(std::string_view tag) {
        const bool closing = tag.starts_with('/');
        const bool selfClosing = tag.ends_with('/');
        char buf[longestName + 1];
        const std::string_view name = tagName(tag, buf);
        if (name == "title") {
            inTitle_ = !closing;
            return;
        }
        if (!selfClosing && hiddenNames().contains(name)) {
            if (!closing) {
                skip_++;
            } else if (skip_ > 0) {
                skip_--;
            }
            return;
        }
        if (skip_ > 0) return;
        if (blockNames().contains(name)) {
            flush();
            if (closing) return;
            if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
                kind_ = BlockKind::Heading;
                level_ = name[1] - '0';
            } else if (name == "li" || name == "dt") {
                kind_ = BlockKind::Item;
            } else if (name == "pre") {
                kind_ = BlockKind::Preformatted;
            }
            return;
        }
        if (name == "td" || name == "th") text_ += ' ';
    }

    void flush() {
        std::string text;
        if (kind_ == BlockKind::Preformatted) {
            std::string_view t = text_;
            while (t.starts_with('\n')) t.remove_prefix(1);
            while (t.ends_with('\n')) t.remove_suffix(1);
            text = t;
        } else {
            AppendCollapsed(text, text_);
        }
        text_.clear();
        if (HasWords(text)) doc_.Blocks.push_back(Block{kind_, level_, std::move(text)});
        kind_ = BlockKind::Paragraph;
        level_ = 0;
    }

    std::string text_;  // the block being collected, references decoded
    BlockKind kind_ = BlockKind::Paragraph;
    intptr_t level_ = 0;
    size_t skip_ = 0;  // depth of open hidden elements
    bool inTitle_ = false;
    std::string rawTitle_;
    Document doc_;
};

}  // namespace

Document read(std::string_view page) {
    return Scan().Run(page);
}

}  // namespace web
