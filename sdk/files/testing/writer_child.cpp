// files_test_writer: a Zem process that tests start to use the file layer
// from a process of its own. Start-up handle 0 is where it reports, handle 1
// its channel to the file service.
//
//   replace PATH SIZE BYTE   mount, then ReplaceFile(PATH) with SIZE bytes of
//                            value BYTE; report "done" or the error
//   mount                    report what RequestPermission and System give
//                            before Mount, then Mount's result, HOME, USER,
//                            and RequestPermission("documents") after it
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sdk/files/files.h"
#include "sdk/zem/zem.h"

namespace {

zem::Handle handle(size_t i) {
    auto handles = zem::StartupHandles();
    return i < handles.size() ? handles[i] : zem::noHandle;
}

void report(const std::string& text) { (void)zem::Write(handle(0), text); }

std::string errorText(const platform::Status& s) {
    if (s) return "ok";
    auto n = files::ErrnoOf(s.error());
    return n ? fmt::format("errno {}", *n) : s.error().Message();
}

int replaceMode(const std::string& path, size_t size, int byte) {
    if (auto mounted = files::Mount(handle(1)); !mounted) {
        report("mount: " + errorText(mounted));
        return 1;
    }
    std::vector<uint8_t> data(size, static_cast<uint8_t>(byte));
    auto replaced = files::ReplaceFile(path, data);
    report(replaced ? "done" : "replace: " + errorText(replaced));
    return replaced ? 0 : 1;
}

int mountMode() {
    std::string before = errorText(files::RequestPermission("documents", "before"));
    auto sys = files::System();
    std::string systemBefore = sys ? "ok" : errorText(platform::Fail(sys.error()));
    std::string mounted = errorText(files::Mount(handle(1)));
    const char* home = std::getenv("HOME");
    const char* user = std::getenv("USER");
    std::string after = errorText(files::RequestPermission("documents", "after"));
    report(fmt::format("before={}\nsystem={}\nmount={}\nHOME={}\nUSER={}\nafter={}\n", before, systemBefore, mounted,
                       home ? home : "", user ? user : "", after));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "replace") {
        return replaceMode(args[1], std::strtoull(args[2].c_str(), nullptr, 10), std::atoi(args[3].c_str()));
    }
    if (args.size() == 1 && args[0] == "mount") return mountMode();
    return 2;
}
