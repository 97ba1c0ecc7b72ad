// Error values with identity.
//
// An Error is an immutable node shared by pointer. A fixed error (a package's
// `ErrSomething`) is created once with New and compared by identity; wrapping
// adds context to the message while keeping the wrapped error recognisable
// through Is, however deep the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform {

class Error {
public:
    // A fresh error with its own identity.
    static Error New(std::string message);
    // An error whose identity is (domain, code): two coded errors of the same
    // domain and code are the same error even when created separately. Used for
    // numbered error spaces such as kernel codes and POSIX errno values.
    static Error Coded(const void* domain, int64_t code, std::string message);

    // "context: message", still recognised as this error by Is.
    Error Wrap(std::string_view context) const;
    // A wrapping error with a message of the caller's choosing (for formats
    // that put the wrapped message elsewhere than at the end).
    Error WrapAs(std::string message) const;

    const std::string& Message() const { return node_->Message; }
    // The error this one wraps directly, or nullptr.
    const Error* Unwrap() const { return node_->Cause ? &*node_->Cause : nullptr; }

    // True when this error, or any error it wraps, is `target`.
    bool Is(const Error& target) const;
    // The code of the first coded error of `domain` in the chain, if any.
    bool CodeIn(const void* domain, int64_t& code) const;

    // Identity, not message equality.
    bool SameAs(const Error& other) const;
    friend bool operator==(const Error& a, const Error& b) { return a.SameAs(b); }

private:
    struct Node {
        std::string Message;
        const void* Domain = nullptr;  // set for coded errors
        int64_t Code = 0;
        std::shared_ptr<const Error> Cause;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The end of a stream of data: a reader returns it at a clean end.
extern const Error ErrEOF;

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
    auto format(const platform::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Message(), ctx);
    }
};
