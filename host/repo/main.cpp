// zem-repo: keeps a software repository on the development machine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "host/repo/repository.h"

namespace {

constexpr std::string_view usage =
    "usage: zem-repo COMMAND DIR ...\n"
    "  keygen DIR                          keys for root, timestamp, snapshot, targets and development\n"
    "  init DIR                            root version 1 and an empty repository, published\n"
    "  add DIR APP-FOLDER|PACKAGE [--stream S]\n"
    "                                      a new version of an app (a folder with manifest.json and\n"
    "                                      the executable is signed with the development key)\n"
    "  release DIR IMAGE --version N [--stream S]\n"
    "                                      a system image as release N\n"
    "  publish DIR                         sign new targets, snapshot and timestamp\n"
    "  rotate DIR ROLE                     a new key for ROLE and a new root, then publish\n";

// Status 1 is for a command that was understood and failed; badUsage gives 2.
int fail(const platform::Error& e) {
    fmt::print(stderr, "zem-repo: {}\n", e.Message());
    return 1;
}

int badUsage() {
    fmt::print(stderr, "{}", usage);
    return 2;
}

// Takes "--NAME VALUE" out of args; empty when absent.
bool takeOption(std::vector<std::string>& args, std::string_view name, std::string& value) {
    // False means the name came last, with no value after it. An absent option leaves value as it
    // was and is no error. Only the first match is taken: in "add DIR app --stream A --stream B"
    // the second pair stays in args, and main then refuses the count of five.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) continue;
        if (i + 1 >= args.size()) return false;
        value = args[i + 1];
        args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
        return true;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string stream, version;
    // Options leave args before anything is counted, so they may stand anywhere on the line and
    // the size checks below see only command, folder and operands.
    if (!takeOption(args, "--stream", stream) || !takeOption(args, "--version", version)) return badUsage();
    if (args.size() < 2) return badUsage();
    const std::string& cmd = args[0];
    repo::Repository r(args[1]);
    platform::Status st;
    if (cmd == "keygen" && args.size() == 2) {
        st = r.Keygen();
    } else if (cmd == "init" && args.size() == 2) {
        st = r.Init();
    } else if (cmd == "add" && args.size() == 3) {
        auto v = r.Add(args[2], stream);
        if (!v) return fail(v.error());
        // The package and the draft are written by now, but the signed lists don't name the
        // version until publish.
        fmt::print("zem-repo: added version {}; publish to sign it\n", *v);
    } else if (cmd == "release" && args.size() == 3 && !version.empty()) {
        char* end = nullptr;
        long long n = strtoll(version.c_str(), &end, 10);
        // end stops at the first character that is not part of the number, so both "7x" and "x"
        // leave it on text and are refused; 0 and negative numbers fail the second test.
        if (*end != 0 || n <= 0) return badUsage();
        st = r.Release(args[2], n, stream);
    } else if (cmd == "publish" && args.size() == 2) {
        st = r.Publish();
    } else if (cmd == "rotate" && args.size() == 3) {
        st = r.Rotate(args[2]);
    } else {
        return badUsage();
    }
    if (!st) return fail(st.error());
    return 0;
}
