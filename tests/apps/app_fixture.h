// Apps for the application service's tests: packages of a few bytes signed
// with a key of the test's own, and the registry file as the service leaves
// it on the host.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/repo/repository.h"
#include "host/repo/signer.h"
#include "update/package.h"

namespace apps::testing {

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string ManifestOf(std::string_view name, std::string_view title = "") {
    return fmt::format(R"({{"name":"{}","title":"{}"}})", name, title.empty() ? name : title);
}

// The four files of an app, signed as the repository tools sign them.
inline update::AppFiles SignedApp(const repo::Signer& key, std::string_view name, std::vector<uint8_t> executable,
                                  std::string manifest = "") {
    if (manifest.empty()) manifest = ManifestOf(name);
    update::AppFiles a{std::string(name), std::move(executable), {}, Bytes(manifest), {}};
    a.Signature = key.Sign(repo::executablePurpose, a.Executable);
    a.ManifestSig = key.Sign(repo::manifestPurpose, a.Manifest);
    return a;
}

inline std::vector<uint8_t> PackageOf(const update::AppFiles& a) {
    std::map<std::string, std::vector<uint8_t>> files = {{a.Name, a.Executable},
                                                         {a.Name + ".sig", a.Signature},
                                                         {a.Name + ".manifest", a.Manifest},
                                                         {a.Name + ".manifest.sig", a.ManifestSig}};
    return update::Package(a.Name, files).value();
}

inline std::string ReadHostFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteHostFile(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace apps::testing
