// Repository metadata signed by hand with a repository's keys: what a
// server, or someone who stole some of the keys, can serve in place of the
// repository's own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/repo/files.h"
#include "host/repo/signer.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "update/metadata.h"
#include "update/package.h"

namespace apps::testing {

// `record` as a metadata file signed for `role` by `key`, as the tools write it.
template <class Record>
std::vector<uint8_t> SignedFile(const Record& record, std::string_view role, const repo::Signer& key) {
    update::Metadata m;
    m.Signed.Text = platform::json::Marshal(record);
    m.Signatures.push_back(
        {key.ID().String(), platform::HexEncode(key.Sign(update::purpose(role), platform::Bytes(m.Signed.Text)))});
    const std::string text = platform::json::Marshal(m) + "\n";
    return {text.begin(), text.end()};
}

// The signed content of a metadata file.
template <class Record>
platform::Result<Record> ContentOf(std::span<const uint8_t> file) {
    auto m = TRY(platform::json::Unmarshal<update::Metadata>(
        std::string_view(reinterpret_cast<const char*>(file.data()), file.size())));
    return platform::json::Unmarshal<Record>(m.Signed.Text);
}

inline update::FileMeta MetaOf(int64_t version, std::span<const uint8_t> file) {
    return {version, int64_t(file.size()), update::Hash(file)};
}

// A key of the repository in `dir`: "timestamp", or an old one kept after a
// rotation ("timestamp.pem.1" names the key root 1 listed).
inline platform::Result<repo::Signer> KeyFile(const std::filesystem::path& dir, const std::string& file) {
    auto pem = TRY(repo::ReadFile(dir / "keys" / file));
    return repo::Signer::FromPEM(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
}

}  // namespace apps::testing
