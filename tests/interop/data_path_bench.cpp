// The data path from the wire to the app, ours beside the peers, in one go:
// tcp_bench (the stack to and from Linux over TAP, Linux to Linux over veth
// with offloads off, lwIP on the same TAP when it is installed, two stacks
// over a cable, the stack on the user-mode network) and net_get_bench (zem
// net get over TAP beside curl over veth).
// Prints both programs' tables, then the ratios the data path is held to.
// Needs root (TAP and network namespaces).
// Usage: data_path_bench [MiB per run, 256 unless given [runs, 3 unless given]]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

// The program's standard output, echoed as it comes.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::fputs(line, stdout);
        out += line;
    }
    ::pclose(p);
    return out;
}

// The numbers on the table line that begins with `label`, in order (a range
// "a-b" gives two).
std::vector<double> figures(const std::string& table, const std::string& label) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(label);
        if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
        std::vector<double> out;
        std::string rest = line.substr(at + label.size());
        for (char& c : rest)
            if (c == '-') c = ' ';
        std::istringstream words(rest);
        for (std::string w; words >> w;) {
            char* end = nullptr;
            const double v = std::strtod(w.c_str(), &end);
            if (end != w.c_str()) out.push_back(v);
        }
        return out;
    }
    return {};
}

std::string ratioLine(const char* what, double value, const char* aim) {
    return fmt::format("  {:<36} {:>8.2f}   {}\n", what, value, aim);
}

// Our TAP row against lwIP's in the same direction: throughput and CPU per MiB.
void againstLwip(const char* what, const std::vector<double>& ours, const std::vector<double>& lwip) {
    if (ours.size() != 6 || lwip.size() != 6 || lwip[0] <= 0 || lwip[3] <= 0) return;
    fmt::print("{}", ratioLine(what, ours[0] / lwip[0], "(aim: at least 3)"));
    fmt::print("{}", ratioLine("  its CPU per MiB / lwIP's", ours[3] / lwip[3], "(aim: at most 0.5)"));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mib = argc > 1 ? argv[1] : "256";
    const std::string runs = argc > 2 ? argv[2] : "3";
    const std::string tcp = run(fmt::format("{} {} all {}", TCP_BENCH, mib, runs));
    std::fputs("\n", stdout);
    const std::string get = run(fmt::format("{} {}", NET_GET_BENCH, mib));

    // MB/s, range low, range high, our CPU, Linux CPU, vs veth.
    const auto out = figures(tcp, "stack -> Linux over TAP");
    const auto in = figures(tcp, "Linux -> stack over TAP");
    const auto veth = figures(tcp, "Linux -> Linux over veth");
    const auto lwipOut = figures(tcp, "lwIP -> Linux over TAP");
    const auto lwipIn = figures(tcp, "Linux -> lwIP over TAP");
    const auto cable = figures(tcp, "stack -> stack over a cable");
    const auto natOut = figures(tcp, "stack -> Linux, user-mode NAT");
    const auto natIn = figures(tcp, "Linux -> stack, user-mode NAT");
    // MB/s ratio, CPU ratio, the whole machine's CPU ratio.
    const auto zemCurl = figures(get, "zem / curl");

    fmt::print("\nthe data path against its peers ({} MiB per run)\n", mib);
    if (out.size() == 6 && veth.size() >= 5) {
        fmt::print("{}", ratioLine("stack -> Linux over TAP / veth", out[5], "(aim: at least 0.75)"));
        fmt::print("{}", ratioLine("  its CPU per MiB / veth's Linux CPU", out[3] / veth[4], ""));
    }
    if (in.size() == 6 && veth.size() >= 5) {
        fmt::print("{}", ratioLine("Linux -> stack over TAP / veth", in[5], "(aim: at least 0.75)"));
        fmt::print("{}", ratioLine("  its CPU per MiB / veth's Linux CPU", in[3] / veth[4], ""));
    }
    againstLwip("stack -> Linux over TAP / lwIP's", out, lwipOut);
    againstLwip("Linux -> stack over TAP / lwIP's", in, lwipIn);
    if (tcp.find("lwIP: not installed") != std::string::npos) fmt::print("  lwIP: not installed\n");
    if (zemCurl.size() == 3) {
        fmt::print("{}", ratioLine("zem net get / curl, MB/s", zemCurl[0], "(aim: at least 0.5)"));
        fmt::print("{}", ratioLine("zem net get / curl, CPU per MiB", zemCurl[1], "(aim: at most 3)"));
        fmt::print("{}", ratioLine("  the whole machine's CPU per MiB", zemCurl[2], "(the same, counting Linux's work too)"));
    }
    if (!cable.empty()) fmt::print("  {:<36} {:>8.1f} MB/s\n", "stack -> stack over a cable", cable[0]);
    if (!natOut.empty()) fmt::print("  {:<36} {:>8.1f} MB/s\n", "stack -> Linux, user-mode NAT", natOut[0]);
    if (!natIn.empty()) fmt::print("  {:<36} {:>8.1f} MB/s\n", "Linux -> stack, user-mode NAT", natIn[0]);
    return 0;
}
