// An HTTP/1.1 and HTTP/2 client with TLS, on libcurl.
//
//   auto client = http::Client::New({.TimeLimit = 30s, .UserAgent = "Zem-Web/0.1"});
//   auto resp = client->Get({.URL = "https://example.com/", .BodyLimit = {8 << 20, BodyLimit::Past::Cut}});
//   resp->Status, resp->StatusText() ("200 OK"), resp->HeaderValue("Content-Type"), resp->Body, resp->TLS
//
// Every connection is opened by the installed socket opener and every host
// name is looked up by the installed resolver (hooks.h): redirects are
// followed here, hop by hop, so that each new host is looked up the same
// way. Server certificates are checked against the built-in root bundle plus
// the client's extra roots; checking cannot be turned off. Bodies are asked
// for and decoded with gzip or deflate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/http/hooks.h"
#include "platform/result.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace platform::http {

extern const Error ErrNoNetwork;          // "http: no network hooks are installed"
extern const Error ErrBadURL;             // "http: not an http or https address"
extern const Error ErrTooManyRedirects;   // "http: too many redirects"
extern const Error ErrTimeout;            // "http: time limit exceeded"
extern const Error ErrTooLarge;           // "http: body larger than its limit"
extern const Error ErrHeaderTooLarge;     // "http: a response header line is too large"
extern const Error ErrTLS;                // TLS handshake or certificate failure
extern const Error ErrTransfer;           // any other failure of the connection or protocol
extern const Error ErrBadRoots;           // "http: extra roots are not PEM certificates"

struct Header {
    std::string Name;
    std::string Value;
};

// How much of a body is taken, and what happens beyond it.
struct BodyLimit {
    enum class Past {
        Fail,  // the request fails with ErrTooLarge
        Cut,   // the body ends at the limit and the rest is left unread
    };
    uint64_t Bytes = UINT64_MAX;
    Past Beyond = Past::Fail;
};

// Where a body goes instead of memory: called with each decoded piece in
// order. An error stops the transfer and is returned by Get.
using Sink = std::function<Status(std::span<const uint8_t> piece)>;
// A sink that writes every piece whole to `fd` (a file, a pipe).
Sink WriteTo(int fd);

// A transfer's progress in bytes on the wire (before decoding); `total` is -1
// while unknown.
struct Progress {
    int64_t Received = 0;
    int64_t Total = -1;
};

struct Request {
    std::string URL;
    std::vector<Header> Headers;  // sent on every hop, after the client's own
    platform::http::BodyLimit BodyLimit;
    platform::http::Sink Sink;                   // empty: the body is kept in Response::body
    std::function<void(const Progress&)> Progress;  // the final response's body only
};

struct Response {
    int Status = 0;
    std::string Reason;           // the server's reason phrase, or the standard one (HTTP/2 sends none)
    std::vector<Header> Headers;  // of the final response, in order received
    std::string URL;              // the final address, after redirects
    std::string Host;             // its host
    bool TLS = false;             // the final response came over TLS
    int HTTPVersion = 0;          // 11 or 20 (10 for an HTTP/1.0 server)
    int Redirects = 0;            // redirects followed
    std::string Body;             // when the request had no sink
    uint64_t BodyBytes = 0;       // decoded bytes taken, to memory or the sink
    bool Cut = false;             // the body was cut at its limit

    // "200 OK"
    std::string StatusText() const;
    // The first value of the header `name` (any letter case), or nullptr.
    const std::string* HeaderValue(std::string_view name) const;
};

struct Options {
    Duration TimeLimit{0};           // for a whole request, redirects and body included; 0: none
    int MaxRedirects = 10;
    std::string UserAgent;           // empty: no User-Agent header
    std::string ExtraRoots;          // PEM certificates trusted beside the built-in bundle
    std::shared_ptr<const platform::http::Hooks> Hooks;  // nullptr: the hooks installed for the process
};

class Client {
public:
    // Fails with ErrBadRoots when ExtraRoots holds anything but certificates.
    static Result<std::unique_ptr<Client>> New(Options options);

    // A GET request, its redirects followed. Any number of requests may run
    // at the same time from different tasks.
    Result<Response> Get(const Request& request) const;

    const Options& Settings() const { return options_; }

private:
    Client(Options options, std::shared_ptr<x509_store_st> roots);
    Options options_;
    // The built-in bundle and the extra roots, read once: every connection
    // of the client shares them (read for each, the bundle cost tens of
    // milliseconds a connection).
    std::shared_ptr<x509_store_st> roots_;
};

// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view ReasonPhrase(int status);

// The built-in bundle of public root certificates, PEM.
std::string_view BuiltinRoots();

}  // namespace platform::http
