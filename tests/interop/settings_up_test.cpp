// The network service's settings under zem up: kept in the file service's
// folder for the service across restarts (remembered answers included),
// turning interfaces off and on, and a corrupt file replaced by the defaults.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/up/attach.h"
#include "inet/records/policy_json.h"
#include "platform/json.h"
#include "sdk/network/protocol.h"
#include "sdk/zem/channel.h"
#include "tests/interop/up_process.h"

namespace {

using interop::Up;
namespace fs = std::filesystem;

// A pattern rather than plain text, hence the escaped dots; one wait below joins it to another
// pattern.
const char* leaseLine = R"(network: eth0: 10\.0\.2\.15/24, gateway 10\.0\.2\.2)";
// The manifest that call uses by default. Unlike the reader's, it lists network-settings, for the
// requests that read or change the settings.
const char* settingsManifest = R"({"name":"org.example.settings","permissions":["network","network-settings"]})";
const char* readerManifest = R"({"name":"org.example.reader","permissions":["network"]})";

// Owns a fresh directory and removes it with its contents. The path stays empty when it could not
// be made, which the tests check before they use it.
class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (fs::temp_directory_path() / "zem-settings-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the path is taken from tmpl
        // only afterwards.
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempRoot() {
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// A missing file reads as an empty string, so a comparison with the expected JSON fails and shows
// it.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One request on a fresh client connection, and its reply.
platform::Result<network::Reply> call(const Up& up, const std::string& request,
                                      const char* manifest = settingsManifest) {
    zem::OwnedHandle ch = TRY(host::up::Attach(up.AttachPath(), manifest));
    TRY(zem::Write(ch.Get(), request));
    std::vector<uint8_t> buf(1 << 16);
    auto n = TRY(zem::ReadWait(ch.Get(), buf));
    // Only the first n bytes are the reply; the rest of the buffer is still zeros.
    return platform::json::Unmarshal<network::Reply>(
        std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

// Two runs share one root: the first stores an answer and new settings, the second must find them
// there.
TEST(UpSettings, KeptAcrossRestartsAndTurnInterfacesOffAndOn) {
    TempRoot root;
    ASSERT_FALSE(root.Path().empty());
    const network::Settings sent{.Policy = {.DefaultIn = "deny", .Sites = {"Example.COM."}},
                                 .Off = {"eth0"},
                                 .Apps = {{"org.example.spy", false}}};
    network::Settings kept = sent;
    // What is expected back differs from what is sent: the site "Example.COM." is kept in lower
    // case without its final dot, and the reader's remembered answer is there too.
    kept.Policy.Sites = {"example.com"};
    kept.Apps["org.example.reader"] = true;
    {
        Up up({"--root", root.Path().string(), "--network-answer", "allow"}, true);
        ASSERT_TRUE(up.WaitFor(leaseLine)) << up.Output();
        // The user allows the reader when asked; the answer is remembered.
        auto asked = call(up, R"({"id":1,"op":"ask","reason":"to read"})", readerManifest);
        ASSERT_TRUE(asked) << asked.error().Message();
        EXPECT_EQ(asked->Error, "");
        const fs::path file = interop::NetworkSettingsFile(root.Path());
        // Nothing but the answer has been set so far, so the file holds the defaults plus this one
        // app.
        EXPECT_EQ(readAll(file), platform::json::MarshalIndent(network::Settings{.Apps = {{"org.example.reader", true}}}, "  "))
            << "the answer was not kept: " << up.Output();
        // New settings carry the remembered answers on.
        network::Settings next = sent;
        next.Apps["org.example.reader"] = true;
        auto reply = call(up, R"({"id":1,"op":"set-settings","settings":)" + platform::json::Marshal(next) + "}");
        ASSERT_TRUE(reply) << reply.error().Message();
        EXPECT_EQ(reply->Error, "");
        ASSERT_TRUE(up.WaitFor("network: eth0 turned off\n")) << up.Output();

        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(readAll(file), platform::json::MarshalIndent(kept, "  "));
        EXPECT_FALSE(fs::exists(file.string() + ".new")) << "the temporary file was left";
        // The first run has to be over before the second opens the same root.
        EXPECT_EQ(up.Stop(), 0) << up.Output();
    }
    {
        // This user would refuse: the remembered answer decides.
        Up up({"--root", root.Path().string(), "--network-answer", "deny"}, true);
        // No lease line is awaited here, because eth0 starts turned off.
        ASSERT_TRUE(up.WaitFor("network: eth0 turned off\n")) << "the settings were not loaded: " << up.Output();
        auto reply = call(up, R"({"id":2,"op":"settings"})");
        ASSERT_TRUE(reply) << reply.error().Message();
        EXPECT_EQ(reply->Settings, kept) << "remembered answers and the policy came back";
        auto asked = call(up, R"({"id":3,"op":"ask","reason":"to read"})", readerManifest);
        ASSERT_TRUE(asked) << asked.error().Message();
        EXPECT_EQ(asked->Error, "") << "the remembered answer was not used";

        // Only the list of interfaces turned off changes; the policy and the answers are sent back
        // as they were.
        network::Settings on = kept;
        on.Off.clear();
        reply = call(up, R"({"id":3,"op":"set-settings","settings":)" + platform::json::Marshal(on) + "}");
        ASSERT_TRUE(reply) << reply.error().Message();
        EXPECT_EQ(reply->Error, "");
        // [^]* also matches line breaks, so the lease may come some lines later, but it must
        // follow the turning on.
        ASSERT_TRUE(up.WaitFor(std::string("network: eth0 turned on\n[^]*") + leaseLine)) << up.Output();
        EXPECT_EQ(up.Stop(), 0) << up.Output();
    }
}

TEST(UpSettings, ACorruptFileIsReportedAndTheDefaultsHold) {
    TempRoot root;
    ASSERT_FALSE(root.Path().empty());
    const fs::path file = interop::NetworkSettingsFile(root.Path());
    // The service has not run on this root yet, so its folder has to be made first.
    fs::create_directories(file.parent_path());
    // The JSON breaks off inside a string. The temporary stream closes at the end of the
    // statement, so the text is in the file before the service starts.
    std::ofstream(file) << R"({"policy": {"sites": ["half)";

    Up up({"--root", root.Path().string()}, true);
    // Accepts whatever message follows the prefix, as long as there is one. The lease awaited next
    // shows that the bad file did not stop eth0 from coming up.
    ASSERT_TRUE(up.WaitFor("network: settings: [^\n]+\n")) << up.Output();
    ASSERT_TRUE(up.WaitFor(leaseLine)) << up.Output();
    auto reply = call(up, R"({"id":1,"op":"settings"})");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->Settings, network::Settings{}) << "the defaults";

    // The next change writes a whole file again.
    const network::Settings sent{.Apps = {{"org.example.reader", true}}};
    reply = call(up, R"({"id":2,"op":"set-settings","settings":)" + platform::json::Marshal(sent) + "}");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->Error, "");
    // Comparing the whole text also shows that nothing of the broken JSON is left.
    EXPECT_EQ(readAll(file), platform::json::MarshalIndent(sent, "  "));
    EXPECT_EQ(up.Stop(), 0) << up.Output();
}

}  // namespace
