// The repository tools as people run them: zem-repo's commands, then the
// public tree served over HTTPS by serve.py and fetched with curl, trusting
// only the local CA it made.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/repo/files.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// Status stays -1 when the command could not be started or did not exit normally, which matches
// none of the statuses the steps expect.
struct Output {
    std::string Text;
    int Status = -1;
};

Output run(const std::string& command) {
    Output out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.Text.append(buf.data(), n);
    // The pipe is read to its end first, so a command with much output cannot block on a full pipe
    // while pclose waits for it.
    int st = pclose(p);
    out.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct TempDir {
    fs::path Path;
    TempDir() {
        // mkdtemp replaces the X's in place, so the template has to be a writable string.
        std::string tmpl = (fs::temp_directory_path() / "zem-repo-tools-XXXXXX").string();
        Path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(Path); }
};

TEST(Tools, CommandsThenServedOverHTTPS) {
    TempDir dir;
    const std::string tool = ZEM_REPO_TOOL, r = (dir.Path / "r").string();
    ASSERT_TRUE(WriteFile(dir.Path / "manifest.json", std::string(R"({"name":"hello"})")));
    ASSERT_TRUE(WriteFile(dir.Path / "hello", std::string("hello, world")));
    ASSERT_TRUE(WriteFile(dir.Path / "image", std::string("an image")));

    struct Step {
        std::string Args;
        int Status;
        std::string Output;  // empty: not checked
    };
    // The steps share one repository and depend on their order: the second keygen fails because
    // the first left keys. Status 1 is a refused operation, as for an unknown role, and 2 a
    // command line that is not understood, as for `--version x`.
    const std::vector<Step> steps = {
        {"keygen " + r, 0, ""},
        {"keygen " + r, 1, fmt::format("zem-repo: {} already has keys\n", r)},
        {"init " + r, 0, ""},
        {"add " + r + " " + dir.Path.string() + " --stream development", 0, "zem-repo: added version 1; publish to sign it\n"},
        {"release " + r + " " + (dir.Path / "image").string() + " --version 3", 0, ""},
        {"release " + r + " " + (dir.Path / "image").string() + " --version x", 2, ""},
        {"publish " + r, 0, ""},
        {"rotate " + r + " root", 0, ""},
        {"rotate " + r + " nobody", 1, "zem-repo: no role \"nobody\"\n"},
        {"frobnicate " + r, 2, ""},
    };
    for (const auto& s : steps) {
        auto out = run(tool + " " + s.Args);
        EXPECT_EQ(out.Status, s.Status) << s.Args << "\n" << out.Text;
        if (!s.Output.empty()) {
            EXPECT_EQ(out.Text, s.Output) << s.Args;
        }
    }
    EXPECT_TRUE(fs::exists(fs::path(r) / "public" / "2.root.json"));

    // The server prints its pid (from the shell) and then its address.
    FILE* server = popen(fmt::format("python3 {} {} 0 & echo $!", SERVE_SCRIPT, r).c_str(), "r");
    ASSERT_NE(server, nullptr);
    char line[512];
    ASSERT_NE(fgets(line, sizeof line, server), nullptr);
    // `$!` is the background server's own process id, not the shell's, so the kill below reaches
    // python3 itself.
    pid_t pid = pid_t(atoi(line));
    ASSERT_GT(pid, 0);
    std::string address;
    if (fgets(line, sizeof line, server) != nullptr) {
        std::string_view l(line);
        auto at = l.find("https://");
        if (at != l.npos) address = std::string(l.substr(at, l.find(' ', at) - at));
    }
    std::string ca = (fs::path(r) / "tls" / "ca.pem").string();
    // With -sS curl prints no progress but still prints errors, so the text is exactly the file's
    // body on success and shows the reason on failure.
    auto fetched = run(fmt::format("curl -sS --cacert {} {}timestamp.json", ca, address));
    auto insecure = run(fmt::format("curl -sS {}timestamp.json", address));
    // The server is stopped before the checks below, since a failing ASSERT leaves the test at
    // once and would leave it running.
    kill(pid, SIGTERM);
    pclose(server);

    ASSERT_FALSE(address.empty());
    auto want = ReadFile(fs::path(r) / "public" / "timestamp.json");
    ASSERT_TRUE(want);
    EXPECT_EQ(fetched.Text, std::string(want->begin(), want->end()));
    EXPECT_NE(insecure.Status, 0) << "a client that does not trust the local CA must refuse";
    struct stat st {};
    ASSERT_EQ(stat((fs::path(r) / "tls" / "ca.key").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: the CA's key may be
    // read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace repo
