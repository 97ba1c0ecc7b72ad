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
    std::string Dir;
    std::unique_ptr<host::up::System> System;
    std::unique_ptr<host::files::ServiceProcess> Files;

    Booted(const std::string& networkAnswer, const std::string& filesAnswer) {
        std::string t = "/tmp/zem-permission-XXXXXX";
        Dir = ::mkdtemp(t.data());
        auto s = host::up::System::Boot({.Nics = {host::wire::ParseNicSpec("slirp").value()},
                                         .Root = Dir + "/var",
                                         .FilesAnswer = filesAnswer,
                                         .NetworkAnswer = networkAnswer,
                                         .PrintStatus = false,
                                         .AttachPath = Dir + "/up.sock",
                                         .NetworkProgram = ZEM_NETWORK_PROGRAM,
                                         .FilesProgram = ZEM_FILES_PROGRAM});
        EXPECT_TRUE(s) << s.error().Message();
        if (s) System = std::move(*s);
        // The app's own file service connection, answering as told.
        auto f = host::files::ServiceProcess::Start(
            {.Program = ZEM_FILES_PROGRAM, .Root = Dir + "/files", .Answer = filesAnswer});
        EXPECT_TRUE(f) << f.error().Message();
        if (f) Files = std::move(*f);
    }
    ~Booted() {
        Files.reset();
        System.reset();
        std::filesystem::remove_all(Dir);
    }

    // Runs the probe for one permission: its exit status.
    int probe(const std::string& permission) {
        spawn::Program p;
        p.Path = ZEM_PERMISSION_PROBE;
        auto [ours, theirs] = zem::NewChannel().value();
        zem::OwnedHandle noCompositor(ours);
        p.Handles.emplace_back(theirs);
        p.Handles.push_back(Files->Connect("probe").value());
        spawn::StartupMessage m{.Args = {permission, "to test"}, .Names = {"network"}};
        m.Attached.push_back(host::up::Attach(System->AttachPath(), Manifest).value());
        p.Message = std::move(m);
        auto process = spawn::Spawn(std::move(p)).value();
        return process.Wait(30s).value();
    }
};

TEST(PermissionSystem, AllowedRequestsAreGranted) {
    Booted b("allow", "allow");
    ASSERT_TRUE(b.System && b.Files);
    EXPECT_EQ(b.probe("network"), 0);
    EXPECT_EQ(b.probe("documents"), 0);
    EXPECT_EQ(b.probe("disks"), 0);
    EXPECT_EQ(b.probe("camera"), 2);
}

TEST(PermissionSystem, RefusedRequestsArePermissionDenied) {
    Booted b("deny", "deny");
    ASSERT_TRUE(b.System && b.Files);
    EXPECT_EQ(b.probe("network"), 1);
    EXPECT_EQ(b.probe("pictures"), 1);
}

}  // namespace
