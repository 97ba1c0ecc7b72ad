// The development system image: the apps that come with the system (the web
// reader, the gallery and the store), each as an app package signed with a development
// key of this checkout, and the public keys the spawner trusts.
//
//   DIR/apps/NAME.tar   one package per app
//   DIR/trusted         the trusted public keys, 64 hexadecimal digits a line
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "codesign/codesign.h"
#include "platform/result.h"

namespace host::image {

// One app to pack: its name, executable and manifest file.
struct AppSource {
    std::string Name;
    std::filesystem::path Executable;
    std::filesystem::path Manifest;
};

// Packs and signs `apps` into `dir` with the key in `keyFile`, made there on
// first use (mode 0600, in a folder of mode 0700). Files whose contents did
// not change are left as they are.
platform::Status Build(const std::filesystem::path& dir, const std::filesystem::path& keyFile,
                       const std::vector<AppSource>& apps);

struct Image {
    struct App {
        std::string Name;
        std::vector<uint8_t> Package;
    };
    std::vector<App> Apps;  // in name order
    std::vector<codesign::PublicKey> Trusted;
};

// The image in `dir`.
platform::Result<Image> Load(const std::filesystem::path& dir);

}  // namespace host::image
