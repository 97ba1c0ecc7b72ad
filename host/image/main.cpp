// zem-image: packs the apps that come with the development system into its
// image, signed with the checkout's development key.
//
//   zem-image DIR KEYFILE NAME=EXECUTABLE:MANIFEST...
#include <fmt/format.h>

#include "host/image/image.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fmt::print(stderr, "usage: zem-image DIR KEYFILE NAME=EXECUTABLE:MANIFEST...\n");
        return 2;
    }
    std::vector<host::image::AppSource> apps;
    for (int i = 3; i < argc; i++) {
        const std::string_view arg = argv[i];
        const size_t eq = arg.find('='), colon = arg.rfind(':');
        if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) {
            fmt::print(stderr, "zem-image: {:?} is not NAME=EXECUTABLE:MANIFEST\n", std::string(arg));
            return 2;
        }
        apps.push_back({std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1, colon - eq - 1)),
                        std::string(arg.substr(colon + 1))});
    }
    if (auto st = host::image::Build(argv[1], argv[2], apps); !st) {
        fmt::print(stderr, "zem-image: {}\n", st.error());
        return 1;
    }
    return 0;
}
