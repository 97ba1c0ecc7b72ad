// Servers for tests, all made on this machine at test time: a certificate
// authority and the certificates it signs, made with the openssl command,
// nghttpd serving a folder over TLS with HTTP/2, python3's http.server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/task.h"

namespace platform::http::testing {

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
public:
    static Result<TempDir> Make();
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::string& Path() const { return path_; }

private:
    TempDir() = default;
    std::string path_;
};

struct KeyPair {
    std::string Key;   // path of the private key, PEM
    std::string Cert;  // path of the certificate, PEM
};

class LocalCA {
public:
    // A new authority whose key and certificate live in `dir`.
    static Result<LocalCA> Make(const std::string& dir, const std::string& name);
    // A server certificate for the DNS names and IPv4 addresses in `names`.
    Result<KeyPair> Issue(const std::string& name, const std::vector<std::string>& names) const;
    // The authority's certificate, PEM text.
    const std::string& CertPEM() const { return pem_; }

private:
    std::string dir_;
    std::string name_;
    KeyPair self_;
    std::string pem_;
};

// A server program on 127.0.0.1, ended with SIGTERM when destroyed.
class ServerProcess {
public:
    // Starts the program `argv(port)` on a free port and waits until it
    // writes `ready` on its output (so the caller never races its listen);
    // its output is read and dropped from then on.
    static Result<std::unique_ptr<ServerProcess>> Start(std::function<std::vector<std::string>(uint16_t port)> argv,
                                                        const std::string& ready);
    ~ServerProcess();
    uint16_t Port() const { return port_; }

private:
    ServerProcess() = default;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    Task drain_;  // reads its output so that it never blocks on a full pipe
};

// nghttpd serving `docroot` over TLS with HTTP/2 and `pair`'s certificate.
Result<std::unique_ptr<ServerProcess>> StartNghttpd(const std::string& docroot, const KeyPair& pair);
// python3's http.server serving `docroot` over plain HTTP.
Result<std::unique_ptr<ServerProcess>> StartPythonHTTP(const std::string& docroot);

// Runs a program to its end; fails unless it exits with status 0.
Status Run(const std::vector<std::string>& argv);
// Whether `program` can be found on PATH (or is an executable path).
bool Installed(const std::string& program);

}  // namespace platform::http::testing
