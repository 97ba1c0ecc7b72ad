// An app that loads pages inside a booted system the way the web reader
// does (the permission asked of the network service, the HTTP client on the
// network client library) and writes what the window would show to a file.
//
// Arguments: the output file, a PEM file of extra roots ("" for none), then
// the addresses to load one after the other.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/web/loader.h"
#include "sdk/network/client.h"
#include "sdk/network/hooks.h"
#include "sdk/startup/startup.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args = startup::Args();
    if (args.size() < 2) {
        fmt::print(stderr, "web-fetch: usage: OUTPUT ROOTS ADDRESS...\n");
        return 2;
    }
    if (!network::connect() || !network::InstallHTTPHooks()) {
        fmt::print(stderr, "web-fetch: no network\n");
        return 1;
    }
    std::string roots;
    if (!args[1].empty()) {
        std::ifstream in(args[1]);
        std::stringstream text;
        text << in.rdbuf();
        roots = text.str();
    }
    auto client = web::NewClient(roots);
    if (!client) {
        fmt::print(stderr, "web-fetch: {}\n", client.error().Message());
        return 1;
    }
    std::ofstream out(args[0]);
    std::mutex mu;
    const auto line = [&](std::string s) {
        std::lock_guard lock(mu);
        out << s << "\n";
        out.flush();
    };
    web::Loader loader(**client, network::Ask,
                       {.SetAddress = [&](std::string s) { line("address " + s); },
                        .SetStatus = [&](std::string s) { line("status " + s); },
                        .SetDocument = [&](web::Document d) {
                            line("title " + d.Title);
                            for (const auto& b : d.Blocks) line(fmt::format("block {} {}", int(b.Kind), b.Text));
                        }});
    for (size_t i = 2; i < args.size(); i++) {
        loader.load(args[i]);
        loader.WaitIdle();
    }
    return 0;
}
