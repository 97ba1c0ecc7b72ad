/*
 * Builds error nodes and walks their chains. Constructors fill a fresh node and hand it over as
 * const, so it can be shared without copying its text. Wrapping stores a handle to the old error
 * as the cause of a new node, and `Is` and `CodeIn` follow those causes from the outermost error
 * inwards.
 */
#include "platform/error.h"

namespace platform {

const Error ErrEOF = Error::New("EOF");

Error Error::New(std::string message) {
    auto node = std::make_shared<Node>();
    node->Message = std::move(message);
    return Error(std::move(node));
}

Error Error::Coded(const void* domain, int64_t code, std::string message) {
    auto node = std::make_shared<Node>();
    node->Message = std::move(message);
    node->Domain = domain;
    node->Code = code;
    return Error(std::move(node));
}

Error Error::Wrap(std::string_view context) const {
    return WrapAs(fmt::format("{}: {}", context, node_->Message));
}

Error Error::WrapAs(std::string message) const {
    auto node = std::make_shared<Node>();
    node->Message = std::move(message);
    // The copy shares this error's node, so `SameAs` still matches it by pointer. The new node has
    // no domain or code of its own.
    node->Cause = std::make_shared<const Error>(*this);
    return Error(std::move(node));
}

bool Error::SameAs(const Error& other) const {
    if (node_ == other.node_) return true;
    // The null check keeps uncoded errors apart: their domains are all null and their codes all 0,
    // so without it any two would match.
    return node_->Domain != nullptr && node_->Domain == other.node_->Domain &&
           node_->Code == other.node_->Code;
}

bool Error::Is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
        if (e->SameAs(target)) return true;
    }
    return false;
}

bool Error::CodeIn(const void* domain, int64_t& code) const {
    for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
        if (e->node_->Domain == domain) {
            // Written only on a match; otherwise the caller's value stays as it was.
            code = e->node_->Code;
            return true;
        }
    }
    return false;
}

}  // namespace platform
