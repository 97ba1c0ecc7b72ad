/*
 * Runs outside programs for tests, either to their end or as servers in the background. Run serves
 * the openssl steps: LocalCA::Make writes the authority's key and certificate, which Issue then
 * needs on disk to sign server certificates. ServerProcess::Start forks a server, reads its output
 * through a pipe until the ready text appears, and then leaves a task to drain that pipe. The
 * folder holding keys, certificates and documents must last as long as something still reads from
 * it.
 */
#include "platform/http/testing/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/fd.h"

namespace platform::http::testing {

namespace {

// The pointers refer to the strings inside `args`, which must stay alive and unchanged until the
// exec. execvp needs the closing null pointer.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Fail(Error::New(fmt::format("cannot read {}", path)));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Status writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    // A failed open is caught by the check below too, since writing to an unopened stream leaves
    // it in the failed state.
    out << text;
    if (!out) return Fail(Error::New(fmt::format("cannot write {}", path)));
    return Ok();
}

// A port no one listens on now. The server started on it may lose a race
// for it; Start then tries another.
Result<uint16_t> freePort() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // sin_port stays 0, which makes bind pick a free port; getsockname then reads it back. The
    // socket closes on return, which frees the port for the server.
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (!s.Valid() || ::bind(s.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return Fail(Error::New(fmt::format("finding a free port: {}", std::strerror(errno))));
    return ntohs(sin.sin_port);
}

// The wait also reaps the child, so it does not stay behind as a zombie.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

Status Run(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    // Built before the fork, so the child has nothing left to allocate before its exec.
    auto v = argvOf(args);
    pid_t pid = ::fork();
    if (pid < 0) return Fail(Error::New("fork failed"));
    if (pid == 0) {
        // The program's output is dropped. execvp returns only when it fails; _exit(127) then ends
        // the child without running the parent's exit handlers, and the parent sees a failed
        // status.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(v[0], v.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The message shows the raw wait status, not the exit code: exit code 1 appears as 256, death
    // by SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail(Error::New(fmt::format("{} failed (status {})", argv[0], status)));
    return Ok();
}

bool Installed(const std::string& program) {
    // A name with a slash is taken as a path and not searched for, as execvp does.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    for (std::string d; std::getline(ss, d, ':');)
        if (::access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

Result<TempDir> TempDir::Make() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/zem-http-XXXXXX";
    if (!::mkdtemp(dir)) return Fail(Error::New(fmt::format("mkdtemp: {}", std::strerror(errno))));
    TempDir t;
    t.path_ = dir;
    return t;
}

TempDir::~TempDir() {
    // A moved-from TempDir has an empty path, so only the last holder removes the folder.
    if (path_.empty()) return;
    // With an error code remove_all reports failures there instead of throwing them out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Result<LocalCA> LocalCA::Make(const std::string& dir, const std::string& name) {
    LocalCA ca;
    ca.dir_ = dir;
    ca.name_ = name;
    ca.self_ = {dir + "/" + name + "-ca.key", dir + "/" + name + "-ca.pem"};
    // -x509 makes the certificate self-signed, and -nodes leaves the key without a passphrase, so
    // openssl never stops to ask for one.
    TRY(Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca.self_.Key, "-out", ca.self_.Cert, "-days", "2", "-subj", "/CN=" + name + " test authority",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
    ca.pem_ = TRY(readFile(ca.self_.Cert));
    return ca;
}

// `names` must not be empty: its first entry becomes the certificate's common name. `name` only
// names the files.
Result<KeyPair> LocalCA::Issue(const std::string& name, const std::vector<std::string>& names) const {
    KeyPair p{dir_ + "/" + name + ".key", dir_ + "/" + name + ".pem"};
    std::string csr = dir_ + "/" + name + ".csr", ext = dir_ + "/" + name + ".ext";
    std::string alt;
    for (const auto& n : names) {
        in_addr a;
        alt += fmt::format("{}{}:{}", alt.empty() ? "" : ",", ::inet_pton(AF_INET, n.c_str(), &a) == 1 ? "IP" : "DNS", n);
    }
    TRY(writeFile(ext, fmt::format("subjectAltName={}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", alt)));
    TRY(Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p.Key,
             "-out", csr, "-subj", "/CN=" + names.front()}));
    // The extensions come from the file at signing time, since the request itself carries none.
    TRY(Run({"openssl", "x509", "-req", "-in", csr, "-CA", self_.Cert, "-CAkey", self_.Key, "-CAcreateserial",
             "-days", "2", "-extfile", ext, "-out", p.Cert}));
    return p;
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(
    std::function<std::vector<std::string>(uint16_t port)> argv, const std::string& ready) {
    Error last = Error::New("the server did not start");
    // Each attempt takes a new port and calls `argv` again, so the command line always names the
    // port being tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = TRY(freePort());
        int out[2];
        // O_CLOEXEC closes the original pipe ends at the exec, while the copies dup2 makes on 1
        // and 2 stay open for the server.
        if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::New("pipe failed"));
        Fd reader(out[0]), writer(out[1]);
        std::vector<std::string> args = argv(port);
        auto v = argvOf(args);
        pid_t pid = ::fork();
        if (pid < 0) return Fail(Error::New("fork failed"));
        if (pid == 0) {
            ::dup2(writer.Get(), 1);
            ::dup2(writer.Get(), 2);
            ::execvp(v[0], v.data());
            ::_exit(127);
        }
        // The parent must drop its own write end, or the read below would never see the end of the
        // pipe when the server dies.
        writer.Reset();
        // The ready line comes once it listens; the pipe closes when it ends instead.
        std::string log;
        char c;
        // Tested only at a line's end, so the ready line has been read whole. The text may stand
        // anywhere in the output so far.
        auto isReady = [&] { return !log.empty() && log.back() == '\n' && log.find(ready) != std::string::npos; };
        while (!isReady()) {
            ssize_t n = ::read(reader.Get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            log.push_back(c);
        }
        if (isReady()) {
            std::unique_ptr<ServerProcess> s(new ServerProcess());
            s->pid_ = pid;
            s->port_ = port;
            s->drain_ = Task([r = std::move(reader)] {
                char buf[4096];
                while (::read(r.Get(), buf, sizeof buf) > 0) {
                }
            });
            return s;
        }
        // The output ended before the ready text came. The child is ended and reaped before the
        // next try, and its output goes into the error.
        stop(pid);
        last = Error::New(fmt::format("{} did not start: {}", args[0], log));
    }
    return Fail(last);
}

ServerProcess::~ServerProcess() {
    // pid_ starts at -1, and kill with -1 would signal every process the user may signal, so the
    // check matters. The process must end before the join, as the drain task reads until then.
    if (pid_ > 0) stop(pid_);
    drain_.Join();  // the pipe ends with the process
}

Result<std::unique_ptr<ServerProcess>> StartNghttpd(const std::string& docroot, const KeyPair& pair) {
    // -v makes it say "IPv4: listen 127.0.0.1:PORT" once it listens.
    return ServerProcess::Start(
        [&](uint16_t port) {
            return std::vector<std::string>{"nghttpd", "-v", "-a", "127.0.0.1", "-d", docroot,
                                            std::to_string(port), pair.Key, pair.Cert};
        },
        "listen");
}

Result<std::unique_ptr<ServerProcess>> StartPythonHTTP(const std::string& docroot) {
    return ServerProcess::Start(
        [&](uint16_t port) {
            // -u turns off Python's buffering; with output going to a pipe, the ready line could
            // otherwise sit in the buffer and Start would keep waiting.
            return std::vector<std::string>{"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                            "--directory", docroot, std::to_string(port)};
        },
        "Serving HTTP");
}

}  // namespace platform::http::testing
