// platform_bench: our facilities beside a plain peer, in the same run.
//
//   json read:  json::Unmarshal of a settings-like record, beside nlohmann-json
//               parsing the same text into its DOM and pulling the fields out.
//   json write: json::Marshal of that record, beside building the nlohmann DOM
//               and dumping it.
//   queue:      a ping-pong between two threads over two Queue<int>(1), beside
//               the same over a minimal mutex + condition-variable slot.
// Prints the median of several rounds for each, and ours/peer.
//
//   platform_bench [ITERATIONS] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/queue.h"

namespace {

// One entry of the Rules array. Empty strings and zero ports double as "absent": nlohmannWrite
// drops them and nlohmannRead leaves the defaults in place when the key is missing.
struct Rule {
    std::string Action, Direction, Proto, Addr;
    uint16_t PortLow = 0, PortHigh = 0;
};
struct Policy {
    bool Off = false;
    std::vector<std::string> Blocked;
    std::vector<Rule> Rules;
    std::map<std::string, bool> Answers;
    int64_t Version = 0;
};

}  // namespace

using platform::json::Field;
using platform::json::omitEmpty;
// A field listed here also has to be handled in nlohmannRead and nlohmannWrite, at the same
// position in the output, because main compares the texts byte for byte before timing.
template <>
struct platform::json::Fields<Rule> {
    static constexpr auto list = std::make_tuple(
        Field("action", &Rule::Action), Field("direction", &Rule::Direction), Field("proto", &Rule::Proto, omitEmpty),
        Field("addr", &Rule::Addr, omitEmpty), Field("portLow", &Rule::PortLow, omitEmpty),
        Field("portHigh", &Rule::PortHigh, omitEmpty));
};
template <>
struct platform::json::Fields<Policy> {
    // Rules and Version carry no omitEmpty, in step with nlohmannWrite, which writes both
    // unconditionally, and nlohmannRead, which fetches both with at().
    static constexpr auto list =
        std::make_tuple(Field("off", &Policy::Off, omitEmpty), Field("blocked", &Policy::Blocked, omitEmpty),
                        Field("rules", &Policy::Rules), Field("answers", &Policy::Answers, omitEmpty),
                        Field("version", &Policy::Version));
};

namespace {

using Clock = std::chrono::steady_clock;

// Off stays false here, so nlohmannWrite leaves out "off" and the reader's missing-key path is
// used too.
Policy samplePolicy() {
    Policy p;
    p.Blocked = {"ads.example", "tracker.example", "malware.example.org"};
    for (int i = 0; i < 12; ++i)
        p.Rules.push_back({i % 2 ? "allow" : "deny", i % 3 ? "out" : "in", "tcp", "10.0.0." + std::to_string(i) + "/32",
                           uint16_t(1000 + i), uint16_t(2000 + i)});
    p.Answers = {{"notes", true}, {"web", true}, {"game", false}};
    p.Version = 42;
    return p;
}

// nlohmann's way: a DOM, then the fields by name.
Policy nlohmannRead(const std::string& text) {
    auto j = nlohmann::json::parse(text);
    Policy p;
    // Optional keys go through find(), so a missing one keeps the member's default; required keys
    // go through at(), which throws when they are missing.
    if (auto it = j.find("off"); it != j.end()) p.Off = it->get<bool>();
    if (auto it = j.find("blocked"); it != j.end()) p.Blocked = it->get<std::vector<std::string>>();
    for (const auto& r : j.at("rules")) {
        Rule rule;
        rule.Action = r.at("action").get<std::string>();
        rule.Direction = r.at("direction").get<std::string>();
        if (auto it = r.find("proto"); it != r.end()) rule.Proto = it->get<std::string>();
        if (auto it = r.find("addr"); it != r.end()) rule.Addr = it->get<std::string>();
        if (auto it = r.find("portLow"); it != r.end()) rule.PortLow = it->get<uint16_t>();
        if (auto it = r.find("portHigh"); it != r.end()) rule.PortHigh = it->get<uint16_t>();
        p.Rules.push_back(std::move(rule));
    }
    if (auto it = j.find("answers"); it != j.end()) p.Answers = it->get<std::map<std::string, bool>>();
    p.Version = j.at("version").get<int64_t>();
    return p;
}

std::string nlohmannWrite(const Policy& p) {
    // The ordered variant keeps insertion order. The default nlohmann::json sorts its keys, which
    // would put "answers" first and break the byte comparison in main.
    nlohmann::ordered_json j;
    if (p.Off) j["off"] = true;
    if (!p.Blocked.empty()) j["blocked"] = p.Blocked;
    // Assigning an array up front makes an empty rule list come out as [] and not null. The
    // reference points into j, and adding another key to an ordered_json may move its elements, so
    // finish with `rules` before "answers" is inserted.
    auto& rules = j["rules"] = nlohmann::ordered_json::array();
    for (const auto& r : p.Rules) {
        nlohmann::ordered_json o;
        o["action"] = r.Action;
        o["direction"] = r.Direction;
        if (!r.Proto.empty()) o["proto"] = r.Proto;
        if (!r.Addr.empty()) o["addr"] = r.Addr;
        if (r.PortLow) o["portLow"] = r.PortLow;
        if (r.PortHigh) o["portHigh"] = r.PortHigh;
        rules.push_back(std::move(o));
    }
    if (!p.Answers.empty()) j["answers"] = p.Answers;
    j["version"] = p.Version;
    return j.dump();
}

// Nanoseconds per call of `f`, `n` calls.
double timeIt(int n, const std::function<void()>& f) {
    // The std::function call is part of the measured time, equally for both sides. n must be
    // positive, since it is the divisor below.
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

double queuePingPong(int n) {
    platform::Queue<int> ping(1), pong(1);
    // The echo thread runs until Pop yields an empty result. It is started before the clock, so
    // creating it is not part of the timing.
    std::thread echo([&] {
        while (auto v = ping.Pop()) pong.Push(*v);
    });
    auto start = Clock::now();
    // Waiting for the answer before the next Push keeps a single value in flight, so the figure is
    // round-trip latency, not throughput.
    for (int i = 0; i < n; ++i) {
        ping.Push(i);
        pong.Pop();
    }
    // Taken before the shutdown below, so closing and joining are not counted.
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    ping.Close();
    echo.join();
    return ns;
}

// The peer: one slot, one mutex, one condition variable per direction.
struct Slot {
    std::mutex Mu;
    std::condition_variable Cv;
    std::optional<int> V;
    bool Closed = false;
    void put(int x) {
        std::lock_guard l(Mu);
        // Overwrites a value not yet taken, without waiting. That is fine only because
        // slotPingPong strictly alternates put and Take.
        V = x;
        Cv.notify_one();
    }
    std::optional<int> Take() {
        std::unique_lock l(Mu);
        // The predicate covers spurious wakeups and a put or Close that came before the wait
        // began.
        Cv.wait(l, [&] { return V.has_value() || Closed; });
        // A value still pending at Close is handed out first; the next Take then returns nullopt,
        // which ends the echo loop.
        auto r = V;
        V.reset();
        return r;
    }
    void Close() {
        // Closed changes under the mutex so that a taker between testing the predicate and going
        // to sleep cannot miss the notification.
        std::lock_guard l(Mu);
        Closed = true;
        Cv.notify_one();
    }
};

double slotPingPong(int n) {
    Slot ping, pong;
    std::thread echo([&] {
        while (auto v = ping.Take()) pong.put(*v);
    });
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        ping.put(i);
        pong.Take();
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    // Must come before join: the echo thread is blocked in ping.Take() and would otherwise never
    // finish.
    ping.Close();
    echo.join();
    return ns;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // The list must not be empty; main guarantees at least one round. Five values give index 2,
    // the true middle; four also give index 2, the upper of the two middle values.
    return v[v.size() / 2];
}

void report(const char* name, const char* peer, std::vector<double> ours, std::vector<double> theirs) {
    // A ratio below 1 means ours is faster: 1500 ns against 3000 ns prints 0.50.
    double o = median(std::move(ours)), t = median(std::move(theirs));
    std::printf("%-11s ours %9.0f ns   %-22s %9.0f ns   ours/peer %.2f\n", name, o, peer, t, o / t);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, so such arguments end up at the usage message.
    int iterations = argc > 1 ? std::atoi(argv[1]) : 20'000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (iterations <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: platform_bench [ITERATIONS] [ROUNDS]\n");
        return 2;
    }
    const Policy policy = samplePolicy();
    const std::string text = platform::json::Marshal(policy);
    // Checks writing and reading before any timing, so that both sides are known to do the same
    // work on this record.
    if (nlohmannWrite(policy) != text || platform::json::Marshal(nlohmannRead(text)) != text) {
        std::fprintf(stderr, "platform_bench: the two JSON forms differ\n");
        return 1;
    }
    std::printf("record: %zu bytes of JSON\n", text.size());

    std::vector<double> ourRead, peerRead, ourWrite, peerWrite, ourQueue, peerQueue;
    // Collects a size from each JSON call and feeds the exit code, so the optimizer cannot discard
    // the results as unused.
    size_t sink = 0;
    // Ours and the peer alternate within each round, so a slow spell of the machine tends to hit
    // both and not just one.
    for (int r = 0; r < rounds; ++r) {
        ourRead.push_back(timeIt(iterations, [&] { sink += platform::json::Unmarshal<Policy>(text)->Rules.size(); }));
        peerRead.push_back(timeIt(iterations, [&] { sink += nlohmannRead(text).Rules.size(); }));
        ourWrite.push_back(timeIt(iterations, [&] { sink += platform::json::Marshal(policy).size(); }));
        peerWrite.push_back(timeIt(iterations, [&] { sink += nlohmannWrite(policy).size(); }));
        ourQueue.push_back(queuePingPong(iterations));
        peerQueue.push_back(slotPingPong(iterations));
    }
    report("json read", "nlohmann DOM + get", ourRead, peerRead);
    report("json write", "nlohmann DOM + dump", ourWrite, peerWrite);
    report("queue rtt", "mutex+cv slot", ourQueue, peerQueue);
    return sink == 0 ? 1 : 0;
}
