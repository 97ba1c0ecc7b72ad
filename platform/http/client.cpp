/*
 * Performs HTTP GET requests with libcurl, while name look-ups and connections come from the
 * installed hooks. `Client::New` prepares the certificate store once; `Get` configures one easy
 * handle and calls `exchange` for each hop, following redirects itself. An `Exchange` on the stack
 * of `Get` is the state shared by the socket, header, body and progress callbacks. After each
 * transfer `outcome` reads what they left there, because curl's own code often cannot tell why a
 * callback stopped it. Response fields start afresh on each hop, while the deadline and the body
 * count span the whole request.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/http/curl_easy.h"
#include "platform/http/relay.h"

namespace platform::http {

// These constants are the identities callers test with `Is`. Many failures below carry a more
// exact text through `WrapAs`, which keeps them recognisable.
const Error ErrNoNetwork = Error::New("http: no network hooks are installed");
const Error ErrBadURL = Error::New("http: not an http or https address");
const Error ErrTooManyRedirects = Error::New("http: too many redirects");
const Error ErrTimeout = Error::New("http: time limit exceeded");
const Error ErrTooLarge = Error::New("http: body larger than its limit");
const Error ErrHeaderTooLarge = Error::New("http: a response header line is too large");
const Error ErrTLS = Error::New("http: TLS failed");
const Error ErrTransfer = Error::New("http: transfer failed");
const Error ErrBadRoots = Error::New("http: extra roots are not PEM certificates");

namespace {

using detail::Target;

// Sizes are compared first because `std::equal` reads as many characters from `b` as `a` has. The
// casts matter because `std::tolower` is undefined for negative values, which a plain char may
// hold.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Line ends are removed only at the back, where header lines carry them: " gzip\r\n" becomes
    // "gzip", and a bare "\r\n" becomes empty, which `onHeader` takes as the end of the headers.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Other 3xx answers, such as 300 and 304, go back to the caller even when they name a location.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns the first match, or null. The pointer leads into `headers` and holds only until that
// vector changes.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (equalFold(h.Name, name)) return &h.Value;
    return nullptr;
}

// What the callbacks of one request see and fill, hop after hop.
struct Exchange {
    // The three pointers are borrowed; `Get` keeps their targets alive for the whole request.
    const platform::http::Hooks* Hooks = nullptr;
    const platform::http::Request* Request = nullptr;
    detail::Relays* Relays = nullptr;
    MonoTime Deadline = forever;
    std::optional<Error> DialError;  // the opener's last failure

    // The response being received (the last one of a hop; 1xx ones are replaced).
    int Status = 0;
    std::string Reason;
    std::vector<Header> Headers;
    bool HeadersDone = false;
    // Set under the same condition by which `Get` goes on to another hop, so a redirect without a
    // Location still delivers its body.
    bool Discard = false;  // a redirect's body: not the caller's

    // Body bytes accepted so far. It never passes the limit, so the subtraction in `onBody` cannot
    // wrap below zero.
    uint64_t Taken = 0;
    // The body was stopped at its limit on purpose. `outcome` needs this to tell such a stop from
    // a real write error.
    bool Cut = false;
    // Why `onBody` refused a piece; curl itself only sees a short write.
    std::optional<Error> BodyError;
    std::string Body;
    // Starts at -1, which no byte count equals, so a first progress of 0 is still reported.
    int64_t Reported = -1;  // the last progress given to the caller

    // Leaves the body fields alone, as they belong to the whole request. Old connection failures
    // are dropped so that `outcome` cannot blame this hop for an earlier one.
    void StartHop() {
        DialError.reset();
        if (Relays) Relays->ForgetFailure();
        Status = 0;
        Reason.clear();
        Headers.clear();
        HeadersDone = false;
        Discard = false;
    }
};

// "HTTP/1.1 200 OK" or "HTTP/2 200"
void readStatusLine(Exchange& x, std::string_view line) {
    // Reset here as well as in `StartHop`, because one hop can bring several status lines: a 1xx
    // answer and then the real one.
    x.Status = 0;
    x.Reason.clear();
    x.Headers.clear();
    x.HeadersDone = false;
    x.Discard = false;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    size_t end = rest.find(' ');
    // Without a second space `end` is npos and the code is the whole rest: "HTTP/2 200" gives 200
    // and an empty reason.
    std::string_view code = rest.substr(0, end);
    int status = 0;
    for (char c : code) {
        // A code that is not all digits leaves the status at 0, because `x.Status` is assigned
        // only after the loop.
        if (c < '0' || c > '9') return;
        status = status * 10 + (c - '0');
    }
    x.Status = status;
    if (end != std::string_view::npos) x.Reason = std::string(trim(rest.substr(end + 1)));
}

// curl passes one complete header line per call and aborts the transfer unless the full size is
// returned, so lines that fit no case are skipped rather than refused. The test for an empty line
// comes before the one for folding, which reads the first character.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        readStatusLine(x, trim(line));
    } else if (trim(line).empty()) {
        // 1xx answers are followed by the real one, which starts afresh.
        x.HeadersDone = x.Status >= 200;
        x.Discard = isRedirect(x.Status) && findHeader(x.Headers, "Location");
    } else if ((line.front() == ' ' || line.front() == '\t') && !x.Headers.empty()) {
        // An obsolete folded line continues the header before it.
        x.Headers.back().Value += " ";
        x.Headers.back().Value += trim(line);
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon only, so "X: 10:20" gives the name "X" and the value "10:20".
        x.Headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return n;
}

// Hands a piece of the body to the caller within its limit. Returning less
// than was given stops the transfer, so nothing beyond the limit is buffered.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    size_t n = size * count;
    // Claims the piece as handled, so curl reads on to the end of the redirect's body and nothing
    // counts towards the limit.
    if (x.Discard) return n;
    const BodyLimit& limit = x.Request->BodyLimit;
    uint64_t room = limit.Bytes - x.Taken;
    // With a limit of 10 and 8 bytes taken, a piece of 5 leaves room for 2, so `take` is 2. A
    // piece that ends exactly on the limit is taken whole and is not a cut.
    size_t take = n <= room ? n : size_t(room);
    // Checked before delivery: in this mode the piece that crosses the limit is dropped entirely,
    // though earlier pieces have already gone to the caller.
    if (take < n && limit.Beyond == BodyLimit::Past::Fail) {
        x.BodyError = ErrTooLarge.WrapAs(fmt::format("http: body larger than its limit of {} bytes", limit.Bytes));
        return 0;
    }
    std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(data), take);
    // The span points into curl's buffer, so a sink must use or copy the bytes before it returns.
    if (x.Request->Sink) {
        if (auto st = x.Request->Sink(piece); !st) {
            x.BodyError = st.error();
            return 0;
        }
    } else {
        x.Body.append(data, take);
    }
    x.Taken += take;
    if (take < n) {
        // The part that fits has been delivered. Returning 0 makes curl end with a write error,
        // which `outcome` turns into success because of this flag.
        x.Cut = true;
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    // curl calls this often, also when nothing has moved, so repeated counts are filtered out, as
    // is progress before the final headers or during a redirect's body.
    if (x.Discard || !x.HeadersDone || !x.Request->Progress || now == x.Reported) return 0;
    x.Reported = now;
    // curl gives a total of 0 when the size is unknown; the caller sees -1 instead.
    x.Request->Progress(Progress{int64_t(now), total > 0 ? int64_t(total) : -1});
    return 0;
}

// Every connection curl makes comes from the opener; curl never opens a
// socket itself.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto& x = *static_cast<Exchange*>(user);
    if (addr->family != AF_INET || addr->addrlen < sizeof(sockaddr_in)) {
        x.DialError = ErrTransfer.WrapAs("http: only IPv4 addresses can be reached");
        return CURL_SOCKET_BAD;
    }
    sockaddr_in sin;
    // Copied rather than cast, which avoids reading curl's generic address structure through a
    // pointer of another type.
    std::memcpy(&sin, &addr->addr, sizeof sin);
    IPv4 address;
    // The address is already in network order, which is the order of its written parts; only the
    // port needs converting.
    std::memcpy(address.Bytes.data(), &sin.sin_addr, 4);
    uint16_t port = ntohs(sin.sin_port);
    // curl learns only that no socket came, so the reason is kept for `outcome`. When several
    // addresses are tried, the last failure replaces the earlier ones.
    auto dialFailed = [&](const Error& e) {
        x.DialError = e.Wrap(fmt::format("dialing {}:{}", address.String(), port));
        return CURL_SOCKET_BAD;
    };
    // A starting value only: both paths that reach the check below assign it first.
    Result<Fd> forCurl = Fail(ErrTransfer);
    if (x.Hooks->OpenSocket) {
        auto fd = x.Hooks->OpenSocket(address, port, x.Deadline);
        if (!fd) return dialFailed(fd.error());
        if (!fd->Valid()) return dialFailed(ErrTransfer.WrapAs("http: the opener gave no stream"));
        // Release gives the descriptor to curl, which closes it; keeping ownership here would
        // close it twice. This branch must agree with `onSocketOptions`.
        if (detail::CurlTakesConnectedSockets()) return fd->Release();
        auto stream = detail::StreamOverFd(std::move(*fd));
        if (!stream) return dialFailed(stream.error());
        forCurl = x.Relays->Start(std::move(*stream), addr);
    } else {
        auto stream = x.Hooks->OpenStream(address, port, x.Deadline);
        if (!stream) return dialFailed(stream.error());
        if (!*stream) return dialFailed(ErrTransfer.WrapAs("http: the opener gave no stream"));
        forCurl = x.Relays->Start(std::move(*stream), addr);
    }
    if (!forCurl) return dialFailed(forCurl.error());
    return forCurl->Release();
}

// Only a descriptor from the socket opener reaches curl connected; relayed
// sockets are connected by curl.
int onSocketOptions(void* user, curl_socket_t, curlsocktype) {
    auto& x = *static_cast<Exchange*>(user);
    // The same condition as the direct return in `onOpenSocket`. If the two differed, curl would
    // skip connecting a relayed socket or try to connect one that already is.
    return x.Hooks->OpenSocket && detail::CurlTakesConnectedSockets() ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                                      : CURL_SOCKOPT_OK;
}

// CURLE_TOO_LARGE of libcurl 8.6 and later.
constexpr int curlTooLarge = 100;

// Codes not listed here end as ErrTransfer unless `outcome` finds a more exact cause.
bool isTLSFailure(CURLcode rc) {
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return true;
    default:
        return false;
    }
}

// `curl_easy_setopt` is variadic and converts nothing, so `T` must be exactly the type the option
// expects. That is why callers write 1L rather than 1 and cast null pointers.
template <class T>
Status set(CURL* h, CURLoption option, T value) {
    if (CURLcode rc = curl_easy_setopt(h, option, value); rc != CURLE_OK)
        return Fail(ErrTransfer.WrapAs(fmt::format("http: setting libcurl option {}: {}", int(option),
                                                   curl_easy_strerror(rc))));
    return Ok();
}

// Counts the PEM certificates of `pem`; fails unless every block is one.
Result<int> countCertificates(std::string_view pem) {
    // The reader below returns null both at the end of the text and at a damaged block, so the
    // markers are counted first. With two markers and a damaged second block it reads 1 of 2, and
    // the text is refused.
    int blocks = 0;
    for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++blocks;
    // The BIO reads the text in place without copying it, so `pem` must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio) return Fail(ErrBadRoots.WrapAs("http: out of memory reading extra roots"));
    int read = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++read;
    }
    BIO_free(bio);
    // The read that ends the loop leaves an entry in OpenSSL's error queue for this thread, where
    // a later TLS call could mistake it for its own failure.
    ERR_clear_error();
    if (blocks == 0 || read != blocks)
        return Fail(ErrBadRoots.WrapAs(fmt::format(
            "http: extra roots are not PEM certificates ({} of {} blocks read)", read, blocks)));
    return read;
}

// The roots of PEM text as a certificate store, every certificate of it
// trusted. As libcurl treats the roots it reads, an intermediate
// certificate among them is trusted as an anchor of its own.
Result<std::shared_ptr<X509_STORE>> storeOf(std::string_view pem) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!store || !bio) {
        // One of the two may have been created; BIO_free accepts null, and the store frees itself.
        BIO_free(bio);
        return Fail(ErrBadRoots.WrapAs("http: out of memory reading the roots"));
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), cert);  // a copy of one already there is refused, harmlessly
        // The store holds its own reference to what it accepted, so this one is released either
        // way.
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// Gives a connection's TLS context the client's roots.
CURLcode onTLSContext(CURL*, void* context, void* roots) {
    // The set1 form takes a reference of its own, so freeing the context after a connection leaves
    // the client's store intact for other requests.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(roots));
    return CURLE_OK;
}

// The settings every hop shares.
Status configure(CURL* h, Exchange& x, X509_STORE* roots, const Options& options, const detail::List& headers,
                 char* errors) {
    // Keeps libcurl from using signals, which would affect the whole process and not just this
    // request.
    TRY(set(h, CURLOPT_NOSIGNAL, 1L));
    TRY(set(h, CURLOPT_ERRORBUFFER, errors));
    TRY(set(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    TRY(set(h, CURLOPT_FOLLOWLOCATION, 0L));  // followed here, so each host is looked up by the resolver hook
    TRY(set(h, CURLOPT_PROXY, ""));           // no proxy from the environment
    TRY(set(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4)));
    // HTTP/2 is offered over TLS only; plain http stays with HTTP/1.1.
    TRY(set(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)));
    // curl unpacks the body before `onBody` sees it, so the body limit counts unpacked bytes.
    TRY(set(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"));
    // Fewer, larger reads for big bodies (libcurl reads 16 KiB at a time by default).
    TRY(set(h, CURLOPT_BUFFERSIZE, 256L * 1024));
    TRY(set(h, CURLOPT_SSL_VERIFYPEER, 1L));
    // The value 2 requires the certificate to match the host name.
    TRY(set(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // Only the built-in and extra roots: no bundle or folder of the host.
    TRY(set(h, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
    TRY(set(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
    TRY(set(h, CURLOPT_SSL_CTX_FUNCTION, onTLSContext));
    TRY(set(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots)));
    if (!options.UserAgent.empty()) TRY(set(h, CURLOPT_USERAGENT, options.UserAgent.c_str()));
    // curl keeps the pointer and does not copy the list, so `headers` must live through every hop.
    TRY(set(h, CURLOPT_HTTPHEADER, headers.Get()));

    TRY(set(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket));
    TRY(set(h, CURLOPT_OPENSOCKETDATA, &x));
    TRY(set(h, CURLOPT_SOCKOPTFUNCTION, onSocketOptions));
    TRY(set(h, CURLOPT_SOCKOPTDATA, &x));
    TRY(set(h, CURLOPT_HEADERFUNCTION, onHeader));
    TRY(set(h, CURLOPT_HEADERDATA, &x));
    TRY(set(h, CURLOPT_WRITEFUNCTION, onBody));
    TRY(set(h, CURLOPT_WRITEDATA, &x));
    TRY(set(h, CURLOPT_XFERINFOFUNCTION, onProgress));
    TRY(set(h, CURLOPT_XFERINFODATA, &x));
    // Progress is off by default, and `onProgress` would not be called without this.
    TRY(set(h, CURLOPT_NOPROGRESS, 0L));
    return Ok();
}

// The resolver's answer for the hop's host as a CURLOPT_RESOLVE entry, so
// curl finds the name in its cache and never looks it up itself. Addresses
// given as numbers need no look-up.
Status resolveFor(CURL* h, const Target& t, Exchange& x, detail::List& entries) {
    if (IPv4::Parse(t.Host)) return Ok();
    // The brackets mark an IPv6 literal, which the IPv4 parser above has not accepted; it is
    // refused before the resolver is asked.
    if (t.Host.starts_with('['))
        return Fail(ErrTransfer.WrapAs(fmt::format("http: {} is an IPv6 address; only IPv4 can be reached", t.Host)));
    auto addrs = x.Hooks->Resolve(t.Host, x.Deadline);
    if (!addrs) return Fail(addrs.error().Wrap(fmt::format("looking up {}", t.Host)));
    if (addrs->empty()) return Fail(ErrTransfer.WrapAs(fmt::format("http: {} has no IPv4 address", t.Host)));
    std::string list;
    // For host h, port 443 and addresses a and b the entry reads h:443:a,b.
    for (const auto& a : *addrs) list += (list.empty() ? "" : ",") + a.String();
    TRY(entries.Append(fmt::format("{}:{}:{}", t.Host, t.Port, list)));
    return set(h, CURLOPT_RESOLVE, entries.Get());
}

// Turns curl's outcome of one hop into ours.
Status outcome(CURLcode rc, const Exchange& x, const char* errors) {
    // The order of these tests decides which cause is reported. A refused piece comes first, since
    // curl would describe it only as a write error.
    if (x.BodyError) return Fail(*x.BodyError);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.Cut)) return Ok();
    // curl does not fill the buffer for every failure; the general text of the code stands in
    // then.
    std::string detail = errors[0] ? std::string(trim(errors)) : curl_easy_strerror(rc);
    // The clock is checked too, because a hook that gave up at the deadline reaches curl as a
    // failed connection rather than a timeout.
    if (rc == CURLE_OPERATION_TIMEDOUT || MonoNow() >= x.Deadline)
        return Fail(ErrTimeout.WrapAs(fmt::format("http: time limit exceeded: {}", detail)));
    if (rc == CURLE_COULDNT_CONNECT && x.DialError) return Fail(*x.DialError);
    // A connection the network refused or broke says why, where curl only
    // saw it end.
    if (auto broke = x.Relays ? x.Relays->Failure() : std::nullopt) return Fail(broke->Wrap("http: the connection failed"));
    // Comes after the relay's failure, since a connection that breaks during the handshake can
    // also look like a TLS error to curl.
    if (isTLSFailure(rc)) return Fail(ErrTLS.WrapAs(fmt::format("http: TLS: {}", detail)));
    // libcurl refuses a header line past CURL_MAX_HTTP_HEADER bytes and says
    // "Out of memory" (later versions have a code of their own for it).
    if (!x.HeadersDone && (rc == CURLE_OUT_OF_MEMORY || int(rc) == curlTooLarge))
        return Fail(ErrHeaderTooLarge.WrapAs(
            fmt::format("http: a response header line is too large (over {} KB)", CURL_MAX_HTTP_HEADER / 1024)));
    return Fail(ErrTransfer.WrapAs(fmt::format("http: {}", detail)));
}

// One request and its one response (redirects are the caller's).
Status exchange(CURL* h, const Target& t, Exchange& x, char* errors) {
    x.StartHop();
    errors[0] = 0;
    // curl reads this list during the transfer without copying it, so it has to outlive
    // `curl_easy_perform`.
    detail::List entries;
    TRY(resolveFor(h, t, x, entries));
    long ms = 0;
    if (x.Deadline != forever) {
        // Measured after the look-up, so time spent there counts. Rounding up matters because curl
        // reads 0 as no limit: 0.4 ms left becomes 1, while an expired deadline fails on the next
        // line.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(x.Deadline - MonoNow()).count();
        if (left <= 0) return Fail(ErrTimeout);
        ms = long(left);
    }
    TRY(set(h, CURLOPT_TIMEOUT_MS, ms));
    TRY(set(h, CURLOPT_URL, t.URL.c_str()));
    CURLcode rc = curl_easy_perform(h);
    TRY(set(h, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr)));  // `entries` ends here
    return outcome(rc, x, errors);
}

// Major and minor version as one number, so 11 is HTTP/1.1; 0 means curl reported none of these.
int versionOf(CURL* h) {
    long v = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &v);
    switch (v) {
    case CURL_HTTP_VERSION_1_0: return 10;
    case CURL_HTTP_VERSION_1_1: return 11;
    case CURL_HTTP_VERSION_2_0: return 20;
    case CURL_HTTP_VERSION_3: return 30;
    default: return 0;
    }
}

}  // namespace

std::string Response::StatusText() const {
    return Reason.empty() ? fmt::format("{}", Status) : fmt::format("{} {}", Status, Reason);
}

const std::string* Response::HeaderValue(std::string_view name) const { return findHeader(Headers, name); }

// The descriptor is borrowed: it must stay open while the sink is in use, and is not closed here.
Sink WriteTo(int fd) {
    return [fd](std::span<const uint8_t> piece) -> Status {
        while (!piece.empty()) {
            ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(Error::New(fmt::format("http: writing the body: {}", std::strerror(errno))));
            // `write` may accept only part: if it takes 4 of 10 bytes, the loop goes on with the
            // other 6. An interrupted call took nothing and is simply repeated.
            piece = piece.subspan(size_t(n));
        }
        return Ok();
    };
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
    std::string roots(BuiltinRoots());
    if (!trim(options.ExtraRoots).empty()) {
        // Only the check matters and the count is dropped. `storeOf` stops quietly at a block it
        // cannot read, so damaged extra roots have to be caught here.
        TRY(countCertificates(options.ExtraRoots));
        // Keeps the first marker of the extra roots on a line of its own, even if the built-in
        // text has no final line end.
        roots += "\n";
        roots += options.ExtraRoots;
    }
    // `Get` tests the count for equality, so a negative maximum would never be reached and
    // redirects would be followed without end.
    if (options.MaxRedirects < 0) options.MaxRedirects = 0;
    auto store = TRY(storeOf(roots));
    return std::unique_ptr<Client>(new Client(std::move(options), std::move(store)));
}

Client::Client(Options options, std::shared_ptr<X509_STORE> roots)
    : options_(std::move(options)), roots_(std::move(roots)) {}

Result<Response> Client::Get(const Request& request) const {
    // Every failure leaves through here and gains the requested address as context, while `Is`
    // still finds the cause.
    auto fail = [&](const Error& e) { return Fail(e.Wrap(fmt::format("GET {}", request.URL))); };
    // This shared pointer keeps the hooks alive until the request ends, as `x.Hooks` is only a raw
    // pointer.
    std::shared_ptr<const Hooks> hooks = options_.Hooks ? options_.Hooks : InstalledHooks();
    if (!hooks || !hooks->Complete()) return fail(ErrNoNetwork);

    // Destroyed after the easy handle below, which closes curl's sockets first.
    detail::Relays relays;
    Exchange x;
    x.Relays = &relays;
    x.Hooks = hooks.get();
    x.Request = &request;
    // Fixed once, so all hops share one time limit; a limit of zero or less means none.
    x.Deadline = options_.TimeLimit > Duration::zero() ? After(options_.TimeLimit) : forever;

    detail::URLHandle address(curl_url());
    if (!address) return fail(ErrTransfer.WrapAs("http: out of memory for an address"));
    auto target = detail::ParseTarget(address.get(), request.URL);
    if (!target) return fail(target.error());

    auto easy = detail::NewEasy();
    if (!easy) return fail(easy.error());
    CURL* h = easy->get();
    detail::List headers;
    for (const auto& hd : request.Headers)
        if (auto st = headers.Append(hd.Name + ": " + hd.Value); !st) return fail(st.error());
    char errors[CURL_ERROR_SIZE] = {};
    if (auto st = configure(h, x, roots_.get(), options_, headers, errors); !st) return fail(st.error());

    for (int redirects = 0;; ++redirects) {
        if (auto st = exchange(h, *target, x, errors); !st) return fail(st.error());
        const std::string* location = findHeader(x.Headers, "Location");
        // The same condition that sets `Discard`: a redirect status without a Location is an
        // ordinary final response.
        if (!isRedirect(x.Status) || !location) {
            Response r;
            r.Status = x.Status;
            // HTTP/2 sends no reason phrase, so the usual one is filled in from the table below.
            r.Reason = x.Reason.empty() ? std::string(ReasonPhrase(x.Status)) : x.Reason;
            r.Headers = std::move(x.Headers);
            r.URL = target->URL;
            r.Host = target->Host;
            r.TLS = target->Scheme == "https";
            r.HTTPVersion = versionOf(h);
            r.Redirects = redirects;
            r.Body = std::move(x.Body);
            // Counts what was delivered, also when a sink took it and `Body` is empty.
            r.BodyBytes = x.Taken;
            r.Cut = x.Cut;
            return r;
        }
        // With a maximum of 3, three redirects are followed and a fourth redirect response fails;
        // with 0 the first one does.
        if (redirects == options_.MaxRedirects)
            return fail(ErrTooManyRedirects.WrapAs(
                fmt::format("http: stopped after {} redirects, at {}", redirects, target->URL)));
        // `location` points into `x.Headers`, so it has to be used before the next `exchange`
        // clears them.
        target = detail::ParseTarget(address.get(), *location);
        if (!target) return fail(target.error().Wrap("following a redirect"));
    }
}

// Unknown codes give an empty text, and `StatusText` then shows the number alone. The views refer
// to literals and stay valid for the life of the program.
std::string_view ReasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

}  // namespace platform::http
