// The file service's own rules: who may use which folder, open files and
// their handles, requests it cannot read, the system partition's keep, and
// the service as the process zem up starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "host/files/process.h"
#include "host/files/session.h"
#include "host/files/testing/local_service.h"
#include "host/kernel/testing/open_fds.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "sdk/files/files.h"

namespace host::files {
namespace {

using ::files::Answer;
using ::files::Conn;
using ::files::Request;
using testing::LocalService;
using testing::TempDir;
namespace f = ::files;

std::string readHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t status(Conn& c, Request req) { return c.Call(req).Reply.Status; }

// Runs the same requests under both policies: "documents" is closed before it is asked for, and
// afterwards as open as the answer said. The second connection uses the same client name, so only
// the connection tells the two apart.
TEST(Service, UserFoldersAndDisksOnlyAfterTheUserAllowed) {
    for (Policy policy : {Policy::Allow, Policy::Deny}) {
        LocalService service(ServiceOptions{.Answer = policy});
        ASSERT_TRUE(service.Ok()) << service.Error();
        Conn web(service.Connect("web"));
        Conn again(service.Connect("web"));
        EXPECT_EQ(status(web, Request{.Op = f::OpStat, .Path = "documents/."}), f::ErrPermission);
        // Only a folder that needs permission can be asked for. "data" is open anyway and "../x"
        // is no folder, so both are invalid rather than refused, whatever the policy.
        EXPECT_EQ(status(web, Request{.Op = f::OpRequest, .Path = "data", .Path2 = "why"}), f::ErrInvalid);
        EXPECT_EQ(status(web, Request{.Op = f::OpRequest, .Path = "../x", .Path2 = "why"}), f::ErrInvalid);
        uint32_t asked = status(web, Request{.Op = f::OpRequest, .Path = "documents", .Path2 = "to save\x1b[2J"});
        EXPECT_EQ(asked, policy == Policy::Allow ? f::OK : f::ErrPermission);
        EXPECT_EQ(status(web, Request{.Op = f::OpStat, .Path = "documents/."}), asked);
        EXPECT_EQ(status(web, Request{.Op = f::OpStat, .Path = "disks/."}), f::ErrPermission) << "only what was asked";
        EXPECT_EQ(status(again, Request{.Op = f::OpStat, .Path = "documents/."}), f::ErrPermission)
            << "a grant is the connection's";
        EXPECT_EQ(status(web, Request{.Op = f::OpStat, .Path = "library/."}), f::OK);
    }
}

TEST(Service, EachClientHasDataOfItsOwn) {
    LocalService service;
    ASSERT_TRUE(service.Ok()) << service.Error();
    // A layer for each client lets this one process use the same paths, such as
    // /data/settings.json, as two clients.
    f::Layer netLayer, webLayer;
    ASSERT_TRUE(f::MountOn(netLayer, std::make_shared<Conn>(service.Connect("network"))));
    ASSERT_TRUE(f::MountOn(webLayer, std::make_shared<Conn>(service.Connect("web"))));
    std::string settings = R"({"answers":{"web":true}})";
    ASSERT_TRUE(netLayer.WriteFile("/data/settings.json", platform::Bytes(settings)));
    ASSERT_TRUE(netLayer.WriteFile("/library/shared", platform::Bytes("both")));

    auto seen = webLayer.Stat("/data/settings.json");
    ASSERT_FALSE(seen);
    // The path leads into web's own data folder, where there is no such file, so the answer is
    // "not found" and not "permission denied".
    EXPECT_TRUE(f::IsNotExist(seen.error()));
    EXPECT_EQ(webLayer.ReadFile("/library/shared").value_or(""), "both");
    EXPECT_EQ(readHost(service.DataOf("network") + "/settings.json"), settings);
}

TEST(Service, OpenFilesAndTheirHandles) {
    LocalService service;
    ASSERT_TRUE(service.Ok()) << service.Error();
    Conn c(service.Connect("apps"));
    // Put there past the service: 10 bytes, each the digit of its own offset, so a read shows
    // where it began.
    std::ofstream(service.DataOf("apps") + "/ro") << "0123456789";

    Answer ro = c.Call(Request{.Op = f::OpOpen, .Path = "data/ro"});
    ASSERT_EQ(ro.Reply.Status, f::OK);
    uint32_t h = ro.Reply.Handle;
    EXPECT_NE(h, 0u);
    std::string chunk(8, 'w');
    EXPECT_EQ(status(c, Request{.Op = f::OpWrite, .Handle = h, .Data = platform::Bytes(chunk)}), f::ErrBadHandle)
        << "opened for reading only";
    EXPECT_EQ(status(c, Request{.Op = f::OpRead, .Handle = h, .Count = f::MaxData + 1}), f::ErrInvalid);
    EXPECT_EQ(status(c, Request{.Op = f::OpRead, .Handle = h, .Offset = -1, .Count = 1}), f::ErrInvalid);
    // Asks for more than is left: from offset 4 of 10 bytes come the 6 that remain, and no error.
    Answer read = c.Call(Request{.Op = f::OpRead, .Handle = h, .Offset = 4, .Count = 100});
    EXPECT_EQ(std::string(read.Data.begin(), read.Data.end()), "456789");
    Answer st = c.Call(Request{.Op = f::OpFstat, .Handle = h});
    EXPECT_EQ(st.Reply.Info.Size, 10);
    // The time is in nanoseconds since 1970: a present-day value in milliseconds, about 1.7
    // trillion, would fail here.
    EXPECT_GT(st.Reply.Info.MTime, 1'500'000'000'000'000'000);
    EXPECT_EQ(status(c, Request{.Op = f::OpClose, .Handle = h}), f::OK);
    // The number of a closed handle must not work again, not even for a second close.
    for (uint32_t op : {f::OpClose, f::OpRead, f::OpFstat, f::OpSync, f::OpTruncate}) {
        EXPECT_EQ(status(c, Request{.Op = op, .Handle = h, .Count = 1}), f::ErrBadHandle) << op;
    }

    Answer rw = c.Call(Request{.Op = f::OpOpen, .Flags = f::FlagWrite, .Path = "data/ro"});
    ASSERT_EQ(rw.Reply.Status, f::OK);
    // OpTruncate takes the new length in Offset: 3 leaves "012".
    EXPECT_EQ(status(c, Request{.Op = f::OpTruncate, .Handle = rw.Reply.Handle, .Offset = 3}), f::OK);
    EXPECT_EQ(status(c, Request{.Op = f::OpSync, .Handle = rw.Reply.Handle}), f::OK);
    EXPECT_EQ(readHost(service.DataOf("apps") + "/ro"), "012");

    // A client cannot hold the service's descriptors without limit.
    size_t opened = 1;
    // The count starts at 1 for the writable file, which is still open, while the first handle was
    // closed. The loop opens files up to maxOpen without closing any, and the next open is
    // refused.
    while (opened < Session::maxOpen) {
        ASSERT_EQ(status(c, Request{.Op = f::OpOpen, .Path = "data/ro"}), f::OK);
        opened++;
    }
    EXPECT_EQ(status(c, Request{.Op = f::OpOpen, .Path = "data/ro"}), f::ErrNoSpace);
}

TEST(Service, RequestsItCannotReadAreAnsweredInTurn) {
    // Counted before the service exists. The block below ends the service and its channels before
    // the second count, so a handle left open on either side would show.
    int before = host::kernel::testing::OpenDescriptors();
    {
        LocalService service;
        ASSERT_TRUE(service.Ok()) << service.Error();
        zem::OwnedHandle ch = service.Connect("apps");
        auto spare = zem::NewChannel();
        ASSERT_TRUE(spare);
        zem::OwnedHandle kept(spare->first), given(spare->second);
        zem::Handle attach[] = {given.Get()};
        auto who = f::Marshal(Request{.Op = f::OpWhoAmI});
        auto unknown = f::Marshal(Request{.Op = 99});
        ASSERT_TRUE(who && unknown);
        ASSERT_TRUE(zem::Write(ch.Get(), std::vector<uint8_t>(10, 0))) << "shorter than a header";
        // Well formed but for the handle. Serve's read fails on it with ErrBufferTooSmall, which
        // it answers with ErrInvalid and carries on, where other read errors end the connection.
        ASSERT_TRUE(zem::WriteMsg(ch.Get(), *who, attach)) << "a request carrying a handle";
        (void)given.Release();  // the service's now, which closes it
        ASSERT_TRUE(zem::Write(ch.Get(), *unknown));
        // All four are sent before a reply is read, so the replies must come in the order of the
        // requests. Only this last one is valid, and its OK shows that the three before it did not
        // end the connection.
        ASSERT_TRUE(zem::Write(ch.Get(), *who));
        std::vector<uint8_t> buf(f::maxReply);
        std::vector<uint32_t> statuses;
        for (int i = 0; i < 4; i++) {
            auto n = zem::ReadWait(ch.Get(), buf);
            ASSERT_TRUE(n);
            auto r = f::UnmarshalReply(std::span<const uint8_t>(buf.data(), *n));
            ASSERT_TRUE(r);
            statuses.push_back(r->Status);
            if (i == 3) {
                EXPECT_EQ(std::string(r->Data.begin(), r->Data.end()), "ann");
            }
        }
        EXPECT_EQ(statuses, (std::vector<uint32_t>{f::ErrInvalid, f::ErrInvalid, f::ErrInvalid, f::OK}));
    }
    EXPECT_EQ(host::kernel::testing::OpenDescriptors(), before) << "no descriptor is left behind";
}

TEST(Service, KeepRemovesThePreviousSystemsBeyondIt) {
    TempDir root;
    std::string system = root / "system";
    ASSERT_EQ(::mkdir(system.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((system + "/images").c_str(), 0700), 0);
    // Six images with 5 running: 1 to 4 are previous ones, 6 is newer. All is written before the
    // service starts, which then finds a system already installed.
    f::SystemInfo info{.Installed = true, .Running = {5, "five", "running"}, .Keep = 16};
    for (int v = 1; v <= 6; v++) {
        info.Images.push_back({v, "v" + std::to_string(v), v == 5 ? "running" : "ready"});
        std::ofstream(system + "/images/" + std::to_string(v) + ".img") << v;
    }
    std::ofstream(system + "/system.json") << platform::json::Marshal(info);

    LocalService service(ServiceOptions{.Root = root.Path()});
    ASSERT_TRUE(service.Ok()) << service.Error();
    Conn c(service.Connect("apps"));
    auto tooMany = f::SetSystemKeepOn(c, 17);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(f::ErrnoOf(tooMany.error()), EINVAL);
    // A keep of 1 leaves one image before the running 5, which is 4, so 1, 2 and 3 go. Neither 5
    // nor 6 counts towards it.
    ASSERT_TRUE(f::SetSystemKeepOn(c, 1));
    auto now = f::SystemOn(c);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Keep, 1);
    std::vector<int64_t> versions;
    for (const auto& img : now->Images) versions.push_back(img.Version);
    EXPECT_EQ(versions, (std::vector<int64_t>{4, 5, 6})) << "the newest previous one, the running, the next";
    struct stat st;
    // The files have to go too, not just the entries in the list.
    EXPECT_NE(::stat((system + "/images/3.img").c_str(), &st), 0);
    EXPECT_EQ(::stat((system + "/images/4.img").c_str(), &st), 0);
}

TEST(ServiceProcess, ServesClientsAndEndsWithItsConnections) {
    TempDir root;
    auto started = ServiceProcess::Start(ProcessOptions{
        .Program = ZEM_FILES_PROGRAM, .Root = root / "var", .User = "bob", .Answer = "allow"});
    ASSERT_TRUE(started) << started.error().Message();
    ServiceProcess& service = **started;
    {
        auto ch = service.Connect("network");
        ASSERT_TRUE(ch);
        // The connection takes over the channel and lives in this block, so the client is gone
        // before Stop is called.
        auto conn = std::make_shared<Conn>(std::move(*ch));
        f::Layer layer;
        auto user = f::MountOn(layer, conn);
        ASSERT_TRUE(user) << user.error().Message();
        EXPECT_EQ(*user, "bob");
        ASSERT_TRUE(layer.WriteFile("/data/settings.json", platform::Bytes("{}")));
        EXPECT_EQ(readHost(root / "var/users/bob/data/network/settings.json"), "{}");
        EXPECT_TRUE(f::RequestPermission("music", "x").error().Is(f::Errno(ENOSYS))) << "this process never mounted";
    }
    EXPECT_EQ(service.Stop(), 0);

    // Start succeeds, since it does not wait for the child to check its arguments. The child then
    // refuses the name in Service::Open and its main returns 1, which Stop hands back as the exit
    // status.
    auto refused = ServiceProcess::Start(
        ProcessOptions{.Program = ZEM_FILES_PROGRAM, .Root = root / "var", .User = "Bad.Name"});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)->Stop(), 1);
}

}  // namespace
}  // namespace host::files
