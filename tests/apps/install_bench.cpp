// Prints what a repository costs a device, beside curl and sha256sum:
//  - a 64 MiB app (random bytes, signed) installed by a running zem up
//    (zem apps install: from the request to the reply, which comes once the
//    registry is written), beside curl fetching the same package from the
//    same server over HTTPS and sha256sum summing it;
//  - the metadata refresh of a repository with 1,000 apps by update::Client,
//    from files read here and over HTTPS from the same server, beside curl
//    fetching the same metadata files.
// The server is Debian's nginx when it is installed, else `zem repo serve`.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "host/repo/files.h"
#include "host/repo/repository.h"
#include "host/testing/netns.h"
#include "platform/http/client.h"
#include "platform/http/testing/loopback_hooks.h"
#include "platform/testing/best_of.h"
#include "tests/apps/testing/nginx.h"
#include "tests/apps/testing/tls.h"
#include "tests/apps/testing/zem_system.h"
#include "tests/interop/piped_process.h"
#include "update/client.h"
#include "update/errors.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "install_bench: {}\n", what);
    std::exit(1);
}

template <class T>
T must(platform::Result<T> r, std::string_view what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().Message()));
    return std::move(*r);
}
void must(const platform::Status& s, std::string_view what) {
    if (!s) die(fmt::format("{}: {}", what, s.error().Message()));
}

// A new repository in `dir` with keys and root 1.
std::unique_ptr<repo::Repository> newRepository(const fs::path& dir) {
    auto r = std::make_unique<repo::Repository>(dir);
    must(r->Keygen(), "keygen");
    must(r->Init(), "init");
    return r;
}

void addApp(repo::Repository& r, const fs::path& scratch, const std::string& name, const std::vector<uint8_t>& exe) {
    const fs::path folder = scratch / "apps" / name;
    fs::create_directories(folder);
    must(repo::WriteFile(folder / "manifest.json",
                         fmt::format(R"({{"name":"{}","title":"App {}","permissions":["network"]}})", name, name)),
         "manifest");
    must(repo::WriteFile(folder / name, exe, 0755), "executable");
    must(r.Add(folder, ""), "add");
    fs::remove_all(folder);
}

// A server of `repository`'s public tree: nginx, or zem repo serve.
struct Server {
    std::unique_ptr<apps::testing::NginxServer> Nginx;
    std::unique_ptr<interop::PipedProcess> Serve;
    std::string URL, Name;
};

Server serve(const fs::path& repository, const fs::path& scratch) {
    Server s;
    if (apps::testing::NginxServer::Installed()) {
        s.Nginx = must(apps::testing::NginxServer::Start(repository, scratch), "nginx");
        s.URL = s.Nginx->URL();
        s.Name = "nginx";
        return s;
    }
    s.Serve = must(interop::PipedProcess::Start({"python3", SERVE_SCRIPT, repository.string(), "0"}), "serve.py");
    must(s.Serve->WaitForOutput("/ (trust", interop::In(60s)), "serve.py's address");
    const std::string& line = s.Serve->Out();
    s.URL = fmt::format("https://127.0.0.1:{}", std::atoi(line.c_str() + line.find("127.0.0.1:") + 10));
    s.Name = "zem repo serve";
    return s;
}

std::string run(const std::string& command) {
    auto r = host::testing::Run(command);
    if (r.Status != 0) die(fmt::format("{}: status {}: {}", command, r.Status, r.Output));
    return r.Output;
}

// The device's fetch function over files read here.
update::Fetch folderFetch(const fs::path& pub) {
    return [pub](std::string_view name, int64_t max) -> platform::Result<std::vector<uint8_t>> {
        if (!fs::exists(pub / name)) return platform::Fail(update::ErrNotFound);
        auto data = TRY(repo::ReadFile(pub / name));
        if (int64_t(data.size()) > max) return platform::Fail(update::ErrLength);
        return data;
    };
}

// The device's fetch function over HTTPS, as the application service's:
// a body past `max` is refused while reading, 403 and 404 are absence.
update::Fetch httpFetch(const platform::http::Client& client, const std::string& base) {
    return [&client, base](std::string_view name, int64_t max) -> platform::Result<std::vector<uint8_t>> {
        auto resp = client.Get({.URL = base + "/" + std::string(name), .BodyLimit = {uint64_t(max)}});
        if (!resp) {
            if (resp.error().Is(platform::http::ErrTooLarge)) return platform::Fail(update::ErrLength);
            return platform::Fail(resp.error());
        }
        if (resp->Status == 403 || resp->Status == 404) return platform::Fail(update::ErrNotFound);
        if (resp->Status != 200) return platform::Fail(platform::Error::New(fmt::format("{}: {}", name, resp->StatusText())));
        return std::vector<uint8_t>(resp->Body.begin(), resp->Body.end());
    };
}

// The newest version of a versioned metadata file ("2.apps.json").
std::string newest(const fs::path& pub, std::string_view base) {
    int64_t version = 0;
    for (const auto& e : fs::directory_iterator(pub)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("." + std::string(base))) version = std::max<int64_t>(version, std::atoll(name.c_str()));
    }
    return fmt::format("{}.{}", version, base);
}

// A device that has never refreshed: it trusts root 1 as built in.
update::Client freshDevice(const fs::path& pub, update::Fetch fetch) {
    auto root = must(repo::ReadFile(pub / "1.root.json"), "root");
    return must(update::Client::NewClient({.Root = root}, std::move(fetch)), "client");
}

void bigApp(const fs::path& scratch) {
    constexpr size_t size = 64 << 20;
    auto r = newRepository(scratch / "big");
    std::vector<uint8_t> exe(size);
    std::mt19937_64 random(std::random_device{}());
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = random();
        std::memcpy(&exe[i], &v, 8);
    }
    addApp(*r, scratch, "big", exe);
    must(r->Publish(), "publish");
    must(apps::testing::MakeServerCertificate(r->Dir()), "certificates");
    auto server = serve(r->Dir(), scratch / "big-server");

    std::string package;
    for (const auto& e : fs::directory_iterator(r->Public() / "apps")) package = "apps/" + e.path().filename().string();
    const double mib = double(fs::file_size(r->Public() / package)) / (1 << 20);
    const fs::path out = scratch / "fetched.tar";
    const std::string ca = apps::testing::AuthorityOf(r->Dir()).string();
    const double curl = platform::testing::BestOf(3, [&] {
        run(fmt::format("curl -sS --cacert {} -o {} {}/{} && sha256sum {}", ca, out.string(), server.URL, package,
                        out.string()));
    });

    // The system reaches this machine's loopback at 10.0.2.2.
    const std::string guestURL = "https://10.0.2.2" + server.URL.substr(server.URL.rfind(':'));
    auto system = must(apps::testing::ZemSystem::Boot(
                           {.Scratch = scratch / "system", .Repository = r->Dir(), .RepositoryURL = guestURL}),
                       "zem up");
    if (system->Apps({"check"}).Status != 0) die("zem apps check failed");
    // Each round installs it anew: removed after each timed install.
    double install = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        auto done = system->Apps({"install", "big"});
        install = std::min(install, std::chrono::duration<double>(Clock::now() - t0).count());
        if (done.Status != 0) die("zem apps install: " + done.Err);
        if (system->Apps({"remove", "big"}).Status != 0) die("zem apps remove failed");
    }

    fmt::print("64 MiB app from {} ({:.1f} MiB package)\n", server.Name, mib);
    fmt::print("  curl --cacert + sha256sum          {:8.3f} s  {:7.1f} MiB/s\n", curl, mib / curl);
    fmt::print("  zem apps install (to the reply)    {:8.3f} s  {:7.1f} MiB/s   ratio {:.2f}\n", install, mib / install,
               install / curl);
}

void thousandApps(const fs::path& scratch) {
    auto r = newRepository(scratch / "many");
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) addApp(*r, scratch, fmt::format("app{:04}", i), {'#', '!', uint8_t(i & 0x7f)});
    must(r->Publish(), "publish");
    const double making = std::chrono::duration<double>(Clock::now() - t0).count();
    must(apps::testing::MakeServerCertificate(r->Dir()), "certificates");
    auto server = serve(r->Dir(), scratch / "many-server");
    const fs::path pub = r->Public();
    const auto appsSize = fs::file_size(pub / newest(pub, "apps.json"));

    const double local = platform::testing::BestOf(5, [&] {
        auto device = freshDevice(pub, folderFetch(pub));
        must(device.Refresh(), "refresh from files");
        if (!device.Apps() || device.Apps()->Apps.size() != 1000) die("the refresh did not see 1,000 apps");
    });

    platform::http::testing::LoopbackHooks hooks({});
    const std::string ca = apps::testing::AuthorityOf(r->Dir()).string();
    auto pem = must(repo::ReadFile(ca), "the authority");
    auto client = must(platform::http::Client::New({.TimeLimit = 120s,
                                                    .ExtraRoots = std::string(pem.begin(), pem.end()),
                                                    .Hooks = hooks.Get()}),
                       "http client");
    double again = 0;
    const double overHTTPS = platform::testing::BestOf(5, [&] {
        auto device = freshDevice(pub, httpFetch(*client, server.URL));
        must(device.Refresh(), "refresh over HTTPS");
        if (!device.Apps() || device.Apps()->Apps.size() != 1000) die("the refresh did not see 1,000 apps");
        // Nothing new: the next root (missing) and the timestamp.
        again = platform::testing::BestOf(1, [&] { must(device.Refresh(), "second refresh"); });
    });
    // The same five files fetched by curl over one connection, trusting the
    // local authority alone, and with the public roots the device also
    // trusts (a TLS client loads them for every new connection).
    std::string urls;
    for (const std::string& f : {std::string("2.root.json"), std::string("timestamp.json"), newest(pub, "snapshot.json"),
                                 newest(pub, "system.json"), newest(pub, "apps.json")})
        urls += fmt::format(" -o /dev/null {}/{}", server.URL, f);
    const double curl = platform::testing::BestOf(5, [&] { host::testing::Run(fmt::format("curl -s --cacert {}{}", ca, urls)); });
    const fs::path bundle = scratch / "roots.pem";
    run(fmt::format("cat /etc/ssl/certs/ca-certificates.crt {} > {}", ca, bundle.string()));
    const double curlOne = platform::testing::BestOf(5, [&] {
        host::testing::Run(fmt::format("curl -s --cacert {} {}/timestamp.json", bundle.string(), server.URL));
    });

    fmt::print("refresh of a repository with 1,000 apps ({:.0f} KiB apps list; made in {:.1f} s), from {}\n",
               double(appsSize) / 1024, making, server.Name);
    fmt::print("  update::Client, files read here   {:8.1f} ms\n", local * 1e3);
    fmt::print("  update::Client over HTTPS          {:8.1f} ms   curl, the same 5 files {:8.1f} ms   ratio {:.2f}\n",
               overHTTPS * 1e3, curl * 1e3, overHTTPS / curl);
    fmt::print("  nothing new, over HTTPS            {:8.1f} ms   (2 requests)\n", again * 1e3);
    fmt::print("  curl, one file, a new connection trusting the public roots too  {:8.1f} ms\n", curlOne * 1e3);
}

}  // namespace

int main() {
    const fs::path scratch = fs::temp_directory_path() / fmt::format("zem-install-bench-{}", ::getpid());
    fs::create_directories(scratch);
    bigApp(scratch);
    thousandApps(scratch);
    fs::remove_all(scratch);
    return 0;
}
