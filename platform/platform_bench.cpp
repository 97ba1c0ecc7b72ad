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

struct Rule {
    std::string action, direction, proto, addr;
    uint16_t portLow = 0, portHigh = 0;
};
struct Policy {
    bool off = false;
    std::vector<std::string> blocked;
    std::vector<Rule> rules;
    std::map<std::string, bool> answers;
    int64_t version = 0;
};

}  // namespace

using platform::json::Field;
using platform::json::OmitEmpty;
template <>
struct platform::json::Fields<Rule> {
    static constexpr auto list = std::make_tuple(
        Field("action", &Rule::action), Field("direction", &Rule::direction), Field("proto", &Rule::proto, OmitEmpty),
        Field("addr", &Rule::addr, OmitEmpty), Field("portLow", &Rule::portLow, OmitEmpty),
        Field("portHigh", &Rule::portHigh, OmitEmpty));
};
template <>
struct platform::json::Fields<Policy> {
    static constexpr auto list =
        std::make_tuple(Field("off", &Policy::off, OmitEmpty), Field("blocked", &Policy::blocked, OmitEmpty),
                        Field("rules", &Policy::rules), Field("answers", &Policy::answers, OmitEmpty),
                        Field("version", &Policy::version));
};

namespace {

using Clock = std::chrono::steady_clock;

Policy samplePolicy() {
    Policy p;
    p.blocked = {"ads.example", "tracker.example", "malware.example.org"};
    for (int i = 0; i < 12; ++i)
        p.rules.push_back({i % 2 ? "allow" : "deny", i % 3 ? "out" : "in", "tcp", "10.0.0." + std::to_string(i) + "/32",
                           uint16_t(1000 + i), uint16_t(2000 + i)});
    p.answers = {{"notes", true}, {"web", true}, {"game", false}};
    p.version = 42;
    return p;
}

// nlohmann's way: a DOM, then the fields by name.
Policy nlohmannRead(const std::string& text) {
    auto j = nlohmann::json::parse(text);
    Policy p;
    if (auto it = j.find("off"); it != j.end()) p.off = it->get<bool>();
    if (auto it = j.find("blocked"); it != j.end()) p.blocked = it->get<std::vector<std::string>>();
    for (const auto& r : j.at("rules")) {
        Rule rule;
        rule.action = r.at("action").get<std::string>();
        rule.direction = r.at("direction").get<std::string>();
        if (auto it = r.find("proto"); it != r.end()) rule.proto = it->get<std::string>();
        if (auto it = r.find("addr"); it != r.end()) rule.addr = it->get<std::string>();
        if (auto it = r.find("portLow"); it != r.end()) rule.portLow = it->get<uint16_t>();
        if (auto it = r.find("portHigh"); it != r.end()) rule.portHigh = it->get<uint16_t>();
        p.rules.push_back(std::move(rule));
    }
    if (auto it = j.find("answers"); it != j.end()) p.answers = it->get<std::map<std::string, bool>>();
    p.version = j.at("version").get<int64_t>();
    return p;
}

std::string nlohmannWrite(const Policy& p) {
    nlohmann::ordered_json j;
    if (p.off) j["off"] = true;
    if (!p.blocked.empty()) j["blocked"] = p.blocked;
    auto& rules = j["rules"] = nlohmann::ordered_json::array();
    for (const auto& r : p.rules) {
        nlohmann::ordered_json o;
        o["action"] = r.action;
        o["direction"] = r.direction;
        if (!r.proto.empty()) o["proto"] = r.proto;
        if (!r.addr.empty()) o["addr"] = r.addr;
        if (r.portLow) o["portLow"] = r.portLow;
        if (r.portHigh) o["portHigh"] = r.portHigh;
        rules.push_back(std::move(o));
    }
    if (!p.answers.empty()) j["answers"] = p.answers;
    j["version"] = p.version;
    return j.dump();
}

// Nanoseconds per call of `f`, `n` calls.
double timeIt(int n, const std::function<void()>& f) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

double queuePingPong(int n) {
    platform::Queue<int> ping(1), pong(1);
    std::thread echo([&] {
        while (auto v = ping.Pop()) pong.Push(*v);
    });
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        ping.Push(i);
        pong.Pop();
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    ping.Close();
    echo.join();
    return ns;
}

// The peer: one slot, one mutex, one condition variable per direction.
struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> v;
    bool closed = false;
    void put(int x) {
        std::lock_guard l(mu);
        v = x;
        cv.notify_one();
    }
    std::optional<int> take() {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return v.has_value() || closed; });
        auto r = v;
        v.reset();
        return r;
    }
    void close() {
        std::lock_guard l(mu);
        closed = true;
        cv.notify_one();
    }
};

double slotPingPong(int n) {
    Slot ping, pong;
    std::thread echo([&] {
        while (auto v = ping.take()) pong.put(*v);
    });
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        ping.put(i);
        pong.take();
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    ping.close();
    echo.join();
    return ns;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* name, const char* peer, std::vector<double> ours, std::vector<double> theirs) {
    double o = median(std::move(ours)), t = median(std::move(theirs));
    std::printf("%-11s ours %9.0f ns   %-22s %9.0f ns   ours/peer %.2f\n", name, o, peer, t, o / t);
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 20'000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (iterations <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: platform_bench [ITERATIONS] [ROUNDS]\n");
        return 2;
    }
    const Policy policy = samplePolicy();
    const std::string text = platform::json::Marshal(policy);
    if (nlohmannWrite(policy) != text || platform::json::Marshal(nlohmannRead(text)) != text) {
        std::fprintf(stderr, "platform_bench: the two JSON forms differ\n");
        return 1;
    }
    std::printf("record: %zu bytes of JSON\n", text.size());

    std::vector<double> ourRead, peerRead, ourWrite, peerWrite, ourQueue, peerQueue;
    size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        ourRead.push_back(timeIt(iterations, [&] { sink += platform::json::Unmarshal<Policy>(text)->rules.size(); }));
        peerRead.push_back(timeIt(iterations, [&] { sink += nlohmannRead(text).rules.size(); }));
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
