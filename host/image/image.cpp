/*
 * Packs apps into a folder of signed packages and reads such a folder back. Build gets the key
 * first, signs and packs each app with it through packageOf, and writes the public key last. Load
 * collects the packages and the trusted keys into one Image. Both stop at the first error, so a
 * Build that fails midway leaves the packages it has already written.
 */
#include "host/image/image.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "host/repo/files.h"
#include "host/repo/repository.h"
#include "host/repo/signer.h"
#include "manifest/manifest.h"
#include "platform/encoding.h"
#include "update/package.h"

namespace host::image {
namespace fs = std::filesystem;
namespace {

platform::Error failure(std::string message) { return platform::Error::New(std::move(message)); }

// The development key, made on first use; never leaves this machine.
platform::Result<repo::Signer> developmentKey(const fs::path& keyFile) {
    // An existing key file that cannot be read or parsed is an error and is not replaced: a new
    // key would change the trusted file and every signature.
    if (fs::exists(keyFile)) {
        auto pem = TRY(repo::ReadFile(keyFile));
        auto key = repo::Signer::FromPEM(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
        if (!key) return platform::Fail(key.error().Wrap(keyFile.string()));
        return key;
    }
    std::error_code ec;
    fs::create_directories(keyFile.parent_path(), ec);
    if (ec) return platform::Fail(failure(fmt::format("{}: {}", keyFile.parent_path().string(), ec.message())));
    ::chmod(keyFile.parent_path().c_str(), 0700);
    repo::Signer key = TRY(repo::Signer::Generate());
    TRY(repo::WriteFile(keyFile, key.PEM(), 0600));
    return key;
}

// Writes `data` unless the file holds it already.
platform::Status writeIfChanged(const fs::path& path, std::span<const uint8_t> data) {
    // A failed read, as when the file does not exist yet, counts as changed and leads to the
    // write.
    if (auto old = repo::ReadFile(path); old && std::ranges::equal(*old, data)) return platform::Ok();
    return repo::WriteFile(path, data, 0644);
}

platform::Result<std::vector<uint8_t>> packageOf(const repo::Signer& key, const AppSource& app) {
    std::map<std::string, std::vector<uint8_t>> files;
    const auto executable = TRY(repo::ReadFile(app.Executable));
    const auto manifest = TRY(repo::ReadFile(app.Manifest));
    // A manifest the system would refuse is found here, not at the first boot.
    const auto parsed = TRY(manifest::Parse(std::span<const uint8_t>(manifest)));
    // The name given to Build forms the names inside the package, so it has to agree with the
    // manifest's own.
    if (parsed.Name != app.Name)
        return platform::Fail(failure(fmt::format("the manifest names {:?}", parsed.Name)));
    files[app.Name] = executable;
    // Each file is signed from the same bytes that are packed, under a purpose of its own. An app
    // named web gives web, web.sig, web.manifest and web.manifest.sig.
    files[app.Name + ".sig"] = key.Sign(repo::executablePurpose, executable);
    files[app.Name + ".manifest"] = manifest;
    files[app.Name + ".manifest.sig"] = key.Sign(repo::manifestPurpose, manifest);
    return update::Package(app.Name, files);
}

}  // namespace

platform::Status Build(const fs::path& dir, const fs::path& keyFile, const std::vector<AppSource>& apps) {
    const repo::Signer key = TRY(developmentKey(keyFile));
    std::error_code ec;
    fs::create_directories(dir / "apps", ec);
    if (ec) return platform::Fail(failure(fmt::format("{}: {}", (dir / "apps").string(), ec.message())));
    for (const auto& app : apps) {
        auto package = packageOf(key, app);
        if (!package) return platform::Fail(package.error().Wrap(app.Name));
        TRY(writeIfChanged(dir / "apps" / (app.Name + ".tar"), *package));
    }
    const std::string trusted = platform::HexEncode(key.Public()) + "\n";
    return writeIfChanged(dir / "trusted", std::span(reinterpret_cast<const uint8_t*>(trusted.data()), trusted.size()));
}

platform::Result<Image> Load(const fs::path& dir) {
    Image image;
    std::error_code ec;
    // If the folder cannot be opened, the iterator starts at its end: the loop does nothing and
    // the check after it reports ec.
    for (const auto& entry : fs::directory_iterator(dir / "apps", ec)) {
        if (entry.path().extension() != ".tar") continue;
        // The app's name comes from the file name alone: web.tar gives web.
        image.Apps.push_back({entry.path().stem().string(), TRY(repo::ReadFile(entry.path()))});
    }
    if (ec) return platform::Fail(failure(fmt::format("{}: {}", (dir / "apps").string(), ec.message())));
    // Directory iteration has no fixed order, so sorting gives the name order that Image promises.
    std::ranges::sort(image.Apps, {}, &Image::App::Name);
    const auto trusted = TRY(repo::ReadFile(dir / "trusted"));
    std::istringstream lines(std::string(trusted.begin(), trusted.end()));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        auto key = codesign::ParsePublicKey(line);
        // One malformed line fails the whole load; only empty lines are skipped.
        if (!key) return platform::Fail(key.error().Wrap((dir / "trusted").string()));
        image.Trusted.push_back(*key);
    }
    return image;
}

}  // namespace host::image
