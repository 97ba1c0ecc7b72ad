/*
 * Drives a Python server process that answers update requests wrongly on demand. Start launches
 * the script and reads the port from its first output line. After that each public call fills a
 * HostileCommand, turns it into one line of JSON and passes it to command(), which blocks until
 * the answer to that line has arrived. The counter seq_ ties answers to commands: the caller
 * raises it while building the command, and command() then reads the same value. A call therefore
 * has to finish before the next one starts on the same object.
 */
#include "tests/apps/testing/hostile_repo.h"

#include <fmt/format.h>

#include "platform/json.h"

namespace apps::testing {

// One line to the server (see hostile_repo.py).
struct HostileCommand {
    // The designated initializers below must name members in this order, so a new member has to go
    // where those initializers still follow it.
    std::string Op;
    int Seq = 0;
    std::string Path, Action, Snapshot, Name, From;
    std::vector<uint8_t> Base64;
    int Code = 0;
    int64_t Declare = 0;
    double Interval = 0;
    double Seconds = 0;
};

}  // namespace apps::testing

// Maps the members to the JSON keys sent to the script. It specializes a template of
// platform::json, which can't be done from inside apps::testing, so that namespace is closed above
// and opened again below.
template <>
struct platform::json::Fields<apps::testing::HostileCommand> {
    using C = apps::testing::HostileCommand;
    // "op" and "seq" are the two keys without omitEmpty, since each command carries both; the
    // others depend on the command.
    static constexpr auto list = std::make_tuple(
        Field("op", &C::Op), Field("seq", &C::Seq), Field("path", &C::Path, omitEmpty),
        Field("action", &C::Action, omitEmpty), Field("snapshot", &C::Snapshot, omitEmpty),
        Field("name", &C::Name, omitEmpty), Field("from", &C::From, omitEmpty),
        Field("base64", &C::Base64, omitEmpty), Field("code", &C::Code, omitEmpty),
        Field("declare", &C::Declare, omitEmpty), Field("interval", &C::Interval, omitEmpty),
        Field("seconds", &C::Seconds, omitEmpty));
};

namespace apps::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These words are part of the protocol with the script. The switch has no default, so a compiler
// that checks enum switches can point out an Act added without a word here.
std::string_view actionName(Misbehaviour::Act k) {
    switch (k) {
        case Misbehaviour::Act::Pass: return "pass";
        case Misbehaviour::Act::Replay: return "replay";
        case Misbehaviour::Act::Swap: return "swap";
        case Misbehaviour::Act::Bytes: return "bytes";
        case Misbehaviour::Act::Status: return "status";
        case Misbehaviour::Act::Endless: return "endless";
        case Misbehaviour::Act::Drip: return "drip";
        case Misbehaviour::Act::Stall: return "stall";
    }
    // Reached just for a value outside the enumeration.
    return "pass";
}


}  // namespace

platform::Result<std::unique_ptr<HostileRepo>> HostileRepo::Start(const fs::path& repository,
                                                                  const fs::path& scratch) {
    // The constructor is private, so std::make_unique can't be used. From here on, an early return
    // destroys the object along with whatever it has started.
    std::unique_ptr<HostileRepo> r(new HostileRepo());
    r->process_ = TRY(interop::PipedProcess::Start(
        {"python3", HOSTILE_REPO_SCRIPT, repository.string(), "--snapshots", (scratch / "snapshots").string()}));
    // Making the certificates the first time takes a moment.
    if (auto st = r->process_->WaitForOutput("\n", interop::In(60s)); !st) {
        // The script's standard error goes into the message, because a Python failure explains
        // itself there.
        return platform::Fail(st.error().Wrap(fmt::format("starting the hostile repository: {}", r->process_->Err())));
    }
    const std::string& out = r->process_->Out();
    const std::string first = out.substr(0, out.find('\n'));
    // The number starts after the 5 characters of "port ": "port 4431" gives 4431. atoi gives 0
    // for text that isn't a number, so 0 counts as a failure too.
    if (!first.starts_with("port ") || (r->port_ = uint16_t(std::atoi(first.c_str() + 5))) == 0) {
        return platform::Fail(platform::Error::New("the hostile repository said " + first));
    }
    return r;
}

std::string HostileRepo::URL() const { return fmt::format("https://127.0.0.1:{}", port_); }
std::string HostileRepo::GuestURL() const { return fmt::format("https://10.0.2.2:{}", port_); }

// Expects json to carry the current seq_ already and to be a single line, since the newline added
// below ends the command. The leading space, the # and the newline in the search text keep " #1"
// from matching inside " #12".
platform::Result<std::string> HostileRepo::command(std::string json) {
    // The answer is the line that ends with " #SEQ".
    const std::string end = fmt::format(" #{}\n", seq_);
    TRY(process_->Write(json + "\n"));
    TRY(process_->WaitForOutput(end, interop::In(120s)));
    const std::string& out = process_->Out();
    // With the output "port 4431\nok #1\n" and seq_ 1, stop is 12, the newline before it is at 9
    // and start is 10, so the answer is "ok" and the result is empty.
    const size_t stop = out.find(end);
    const size_t start = out.rfind('\n', stop) + 1;  // 0 when npos
    const std::string answer = out.substr(start, stop - start);
    if (answer == "ok") return std::string();
    if (answer.starts_with("ok ")) return answer.substr(3);
    return platform::Fail(platform::Error::New("hostile repository: " + answer));
}

// The name travels in Name; the Snapshot member is for a rule that refers to a copy made earlier.
platform::Status HostileRepo::Snapshot(std::string_view name) {
    TRY(command(platform::json::Marshal(HostileCommand{.Op = "snapshot", .Seq = ++seq_, .Name = std::string(name)})));
    return platform::Ok();
}

platform::Status HostileRepo::Serve(std::string_view path, const Misbehaviour& m) {
    HostileCommand c{.Op = "rule",
                     .Seq = ++seq_,
                     .Path = std::string(path),
                     .Action = std::string(actionName(m.Kind)),
                     .Snapshot = m.Snapshot,
                     .From = m.From,
                     .Base64 = m.Bytes,
                     .Code = m.Code,
                     .Declare = m.Declare};
    // Interval is 1.0 by default, not 0, so copying it for each kind would put an interval in
    // rules that have no use for one.
    if (m.Kind == Misbehaviour::Act::Drip) c.Interval = m.Interval;
    TRY(command(platform::json::Marshal(c)));
    return platform::Ok();
}

platform::Status HostileRepo::Clear() {
    TRY(command(platform::json::Marshal(HostileCommand{.Op = "clear", .Seq = ++seq_})));
    return platform::Ok();
}

platform::Status HostileRepo::Release() {
    TRY(command(platform::json::Marshal(HostileCommand{.Op = "release", .Seq = ++seq_})));
    return platform::Ok();
}

// The text after "ok " is itself a JSON array of strings, decoded here.
platform::Result<std::vector<std::string>> HostileRepo::Requests() {
    const std::string list = TRY(command(platform::json::Marshal(HostileCommand{.Op = "requests", .Seq = ++seq_})));
    return platform::json::Unmarshal<std::vector<std::string>>(list);
}

// The server does the waiting, with the limit sent in the command. command() gives up after 120 s
// on its own, so a larger value of seconds has no effect.
platform::Status HostileRepo::WaitForRequest(std::string_view path, double seconds) {
    TRY(command(platform::json::Marshal(
        HostileCommand{.Op = "wait", .Seq = ++seq_, .Path = std::string(path), .Seconds = seconds})));
    return platform::Ok();
}

}  // namespace apps::testing
