// Accepting metadata as signed by a role of a trusted root, and checking a
// downloaded file against the length and digest the metadata gives it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"
#include "update/metadata.h"

namespace update {

// Whether `m` is signed by at least the threshold of `role`'s keys under
// `root` (over the raw "signed" bytes, for purpose(role)) and declares a type
// that role may sign. The threshold counts different public keys: a key
// listed under two IDs still counts once. Failures: "update: the root names no keys for <role>",
// ErrSignature ("... (<role>: <good> of <threshold>)"), the header's
// decoding error, "update: <type> metadata signed as <role>".
platform::Status VerifySigned(const Root& root, std::string_view role, const Metadata& m);

// VerifySigned, then the signed content decoded into `out`. The content is
// decoded into a fresh record that replaces `out` only when it decodes, so
// nothing a reused record held before (a map entry the new content does not
// name) survives, and a failure leaves `out` as it was.
template <class Record>
platform::Status verify(const Root& root, std::string_view role, const Metadata& m, Record& out) {
    TRY(VerifySigned(root, role, m));
    Record fresh{};
    TRY(platform::json::UnmarshalInto(m.Signed.Text, fresh));
    out = std::move(fresh);
    return platform::Ok();
}

// ErrLength unless `data` is exactly `length` bytes, then ErrHash unless its
// Hash is exactly `sum`.
platform::Status check(std::span<const uint8_t> data, int64_t length, std::string_view sum);

}  // namespace update
