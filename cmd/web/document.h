// A page reduced to an article: a title and blocks in page order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace web {

enum class BlockKind : intptr_t {
    Paragraph = 0,
    Heading = 1,
    Item = 2,
    Preformatted = 3,
};

struct Block {
    BlockKind Kind = BlockKind::Paragraph;
    intptr_t Level = 0;  // 1 to 6 for a heading, 0 otherwise
    std::string Text;    // UTF-8

    friend bool operator==(const Block&, const Block&) = default;
};

struct Document {
    std::string Title;  // white space collapsed; may be empty
    std::vector<Block> Blocks;

    friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace web
