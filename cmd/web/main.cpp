// web: the web reader. One window: an address row (a field and "Go"), a
// status line and the article of the page last loaded.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/web/article.h"
#include "cmd/web/loader.h"
#include "glide/ui/button.h"
#include "glide/ui/field.h"
#include "glide/ui/scroll.h"
#include "glide/ui/stack.h"
#include "glide/ui/state.h"
#include "glide/ui/text.h"
#include "sdk/app/app.h"
#include "sdk/network/client.h"
#include "sdk/network/hooks.h"

namespace {

// On a development machine, a PEM file of roots trusted beside the built-in
// ones (a local test server's authority), named as for `zem net get`.
std::string extraRoots() {
    const char* path = std::getenv("ZEM_NET_CACERT");
    if (path == nullptr || *path == '\0') return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

[[noreturn]] void fail(const std::string& message) {
    fmt::print(stderr, "web: {}\n", message);
    std::exit(1);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto& args = app::Args();
    const std::string link = args.empty() ? std::string() : args[0];

    // Without a network handle every fetch fails at its permission request.
    if (network::connect()) {
        if (auto st = network::InstallHTTPHooks(); !st) fail(st.error().Message());
    }
    auto client = web::NewClient(extraRoots());
    if (!client) fail(client.error().Message());

    auto address = ui::NewState(link);
    auto status = ui::NewState("Type an address, then press Enter.");
    auto page = std::make_shared<web::Article>();
    web::Loader loader(**client, [](std::string_view reason) { return app::Request("network", reason); },
                       {.SetAddress = [address](std::string s) { address->Set(std::move(s)); },
                        .SetStatus =
                            [status](std::string s) {
                                // Progress for whoever watches the program (zem web takes its snapshots then).
                                fmt::print("web: {}\n", s);
                                std::fflush(stdout);
                                status->Set(std::move(s));
                            },
                        .SetDocument = [page](web::Document d) { page->set(std::move(d)); }});
    const auto load = [&loader](const std::string& typed) { loader.load(typed); };

    auto field = ui::TextField(address, "Address")->OnSubmit(load);
    auto go = ui::Button("Go", [&] { load(address->Get()); })->Primary();
    auto statusLine = ui::TextFunc([status] { return status->Get(); })->Secondary();
    auto window = ui::Column({ui::Row({ui::Expand(field), go})->Gap(12), statusLine, ui::Expand(ui::Scroll(page))})
                      ->Padding(24)
                      ->Gap(12)
                      ->Align(ui::Align::Stretch);

    if (!link.empty()) load(link);

    auto st = app::Run({.Title = "Web", .Size = {720, 560}, .Accent = glide::Colour(0xff5b8cf6)}, window);
    std::fflush(stdout);
    if (!st) {
        fmt::print(stderr, "web: {}\n", st.error().Message());
        std::_Exit(1);
    }
    // A fetch still running cannot be cancelled and may take its whole time
    // limit: the window is gone, so the program ends without waiting for it.
    std::_Exit(0);
}
