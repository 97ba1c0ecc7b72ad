// Permission requests of an app process answered by the real services: the
// network service (asking the compositor stand-in, which answers as told)
// and the file service (which answers as told).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/files/process.h"
#include "host/spawn/spawn.h"
#include "host/up/attach.h"
#include "host/up/system.h"
#include "host/wire/nic_spec.h"
#include "sdk/zem/channel.h"

namespace {

using namespace std::chrono_literals;
namespace spawn = host::spawn;

constexpr std::string_view Manifest = R"({"name":"probe","title":"Permission probe","permissions":["network"]})";

// A system booted in a folder of its own, whose answers the test chooses.
struct Booted {
    std::string dir;
    std::unique_ptr<host::up::System> system;
    std::unique_ptr<host::files::ServiceProcess> files;

    Booted(const std::string& networkAnswer, const std::string& filesAnswer) {
        std::string t = "/tmp/zem-permission-XXXXXX";
        dir = ::mkdtemp(t.data());
        auto s = host::up::System::Boot({.nics = {host::wire::ParseNicSpec("slirp").value()},
                                         .root = dir + "/var",
                                         .filesAnswer = filesAnswer,
                                         .networkAnswer = networkAnswer,
                                         .printStatus = false,
                                         .attachPath = dir + "/up.sock",
                                         .networkProgram = ZEM_NETWORK_PROGRAM,
                                         .filesProgram = ZEM_FILES_PROGRAM});
        EXPECT_TRUE(s) << s.error().Message();
        if (s) system = std::move(*s);
        // The app's own file service connection, answering as told.
        auto f = host::files::ServiceProcess::Start(
            {.program = ZEM_FILES_PROGRAM, .root = dir + "/files", .answer = filesAnswer});
        EXPECT_TRUE(f) << f.error().Message();
        if (f) files = std::move(*f);
    }
    ~Booted() {
        files.reset();
        system.reset();
        std::filesystem::remove_all(dir);
    }

    // Runs the probe for one permission: its exit status.
    int probe(const std::string& permission) {
        spawn::Program p;
        p.path = ZEM_PERMISSION_PROBE;
        auto [ours, theirs] = zem::NewChannel().value();
        zem::OwnedHandle noCompositor(ours);
        p.handles.emplace_back(theirs);
        p.handles.push_back(files->Connect("probe").value());
        spawn::StartupMessage m{.args = {permission, "to test"}, .names = {"network"}};
        m.attached.push_back(host::up::Attach(system->AttachPath(), Manifest).value());
        p.message = std::move(m);
        auto process = spawn::Spawn(std::move(p)).value();
        return process.Wait(30s).value();
    }
};

TEST(PermissionSystem, AllowedRequestsAreGranted) {
    Booted b("allow", "allow");
    ASSERT_TRUE(b.system && b.files);
    EXPECT_EQ(b.probe("network"), 0);
    EXPECT_EQ(b.probe("documents"), 0);
    EXPECT_EQ(b.probe("disks"), 0);
    EXPECT_EQ(b.probe("camera"), 2);
}

TEST(PermissionSystem, RefusedRequestsArePermissionDenied) {
    Booted b("deny", "deny");
    ASSERT_TRUE(b.system && b.files);
    EXPECT_EQ(b.probe("network"), 1);
    EXPECT_EQ(b.probe("pictures"), 1);
}

}  // namespace
