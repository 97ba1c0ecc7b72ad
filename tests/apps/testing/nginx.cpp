/*
 * Runs nginx as a child process on a socket opened beforehand. Start makes the certificate, binds
 * a loopback port chosen by the kernel, writes a configuration naming that port, and launches
 * nginx with the descriptor's number in its environment. The order matters: the port must be known
 * before the configuration is written, and the configuration must be on disk before nginx starts.
 * The URLs are built from the same port.
 */
#include "tests/apps/testing/nginx.h"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/fd.h"
#include "tests/apps/testing/tls.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to be called right after the failing call, before something else can
// change it.
platform::Error sysError(std::string_view what) {
    return platform::Error::New(fmt::format("nginx fixture: {}: {}", what, std::strerror(errno)));
}

// A listening TCP socket on 127.0.0.1 and a free port, left open across exec.
platform::Result<platform::Fd> listenOnLoopback() {
    // SOCK_CLOEXEC is left out on purpose: with it the descriptor would be closed when nginx is
    // executed.
    platform::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    if (!s.Valid()) return platform::Fail(sysError("socket"));
    // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port; portOf reads back which
    // one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return platform::Fail(sysError("bind"));
    if (::listen(s.Get(), 511) != 0) return platform::Fail(sysError("listen"));
    return s;
}

platform::Result<uint16_t> portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return platform::Fail(sysError("getsockname"));
    // The port is stored in network byte order: 8080 would read as 36895 on a little-endian
    // machine without ntohs.
    return ntohs(a.sin_port);
}

// A master running as root hands its workers to `user`: the one running
// the test, who can read the tree and the scratch folder.
std::string userLine() {
    // nginx heeds the user directive only when its master runs as root, so for other users the
    // line is left out.
    if (::geteuid() != 0) return "";
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (!pw || !gr) return "";
    return fmt::format("user {} {};\n", pw->pw_name, gr->gr_name);
}

// Doubled braces come out as single ones, while {port} and the like are replaced. "daemon off"
// keeps the master as the direct child, so it can be stopped and its output read. The temporary
// paths are set because the built-in ones may lie outside the scratch folder. The listen address
// must equal the bound one, since nginx matches inherited sockets to listen lines by address.
std::string config(const fs::path& prefix, const fs::path& repository, uint16_t port) {
    const fs::path tls = repository / "tls";
    return fmt::format(R"(daemon off;
master_process on;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log stderr notice;
{user}
events {{ worker_connections 256; }}

http {{
    access_log off;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    default_type application/octet-stream;
    sendfile on;

    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {root};
    }}
}}
)",
                       fmt::arg("prefix", prefix.string()), fmt::arg("user", userLine()), fmt::arg("port", port),
                       fmt::arg("cert", (tls / "server.pem").string()), fmt::arg("key", (tls / "server.key").string()),
                       fmt::arg("root", (repository / "public").string()));
}

}  // namespace

bool NginxServer::Installed() {
    // Looks in fixed folders rather than PATH, which often lacks the sbin folders for an ordinary
    // user.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (::access((fs::path(dir) / "nginx").c_str(), X_OK) == 0) return true;
    return false;
}

platform::Result<std::unique_ptr<NginxServer>> NginxServer::Start(const fs::path& repository,
                                                                  const fs::path& scratch) {
    TRY(MakeServerCertificate(repository));
    const fs::path prefix = scratch / "nginx";
    std::error_code ec;
    fs::create_directories(prefix, ec);
    if (ec) return platform::Fail(platform::Error::New("nginx fixture: " + ec.message()));

    // Stays in scope until nginx has been started, because the child inherits this very
    // descriptor.
    platform::Fd listener = TRY(listenOnLoopback());
    std::unique_ptr<NginxServer> n(new NginxServer());
    n->port_ = TRY(portOf(listener.Get()));
    const fs::path conf = prefix / "nginx.conf";
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before nginx reads it.
    std::ofstream(conf) << config(prefix, repository, n->port_);

    const std::string nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    // NGINX is the variable through which nginx takes over open sockets: descriptor numbers, each
    // ended by a semicolon, such as "NGINX=7;". "-e stderr" sends there also the errors that come
    // before the configuration is read.
    n->process_ = TRY(interop::PipedProcess::Start(
        {nginx, "-p", prefix.string(), "-c", conf.string(), "-e", "stderr"},
        {fmt::format("NGINX={};", listener.Get())}));
    return n;
}

std::string NginxServer::URL() const { return fmt::format("https://127.0.0.1:{}", port_); }
std::string NginxServer::GuestURL() const { return fmt::format("https://10.0.2.2:{}", port_); }

}  // namespace apps::testing
