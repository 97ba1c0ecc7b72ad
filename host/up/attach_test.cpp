// The attach socket: a second system does not take over a running one's
// socket, and an attached app gets a window channel to the compositor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "host/compositor/window_server.h"
#include "host/up/attach.h"
#include "sdk/win/message.h"
#include "sdk/zem/channel.h"

namespace host::up {
namespace {

// The folder's name holds the process id, so test processes running at the same time do not share
// sockets. Both tests put their socket in it and remove the whole folder at the end, so each call
// creates it again if needed.
std::string scratchPath(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("attach-test-{}", ::getpid());
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

TEST(AttachPoint, ARunningSystemsSocketIsNotTakenOver) {
    // Both ends stay owned until the test ends, so the channel that clients are passed on to does
    // not lose its peer while the attach point serves.
    auto [connections, service] = zem::NewChannel().value();
    zem::OwnedHandle a(connections), b(service);
    std::string path = scratchPath("up.sock");
    auto first = AttachPoint::Listen(path, a.Get());
    ASSERT_TRUE(first) << first.error().Message();
    auto second = AttachPoint::Listen(path, a.Get());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().Message().find(path), std::string::npos) << second.error().Message();
    EXPECT_NE(second.error().Message().find("running system"), std::string::npos) << second.error().Message();
    // The first still serves.
    EXPECT_TRUE(Attach(path, R"({"name":"t","permissions":["network"]})"));

    // A socket file left by a system that was killed is taken over.
    first->reset();
    // Stands in for the killed system: the socket is bound but never listens, so nothing can
    // answer at the path.
    platform::Fd stale(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket does not remove its name, so the file is still there when Listen
    // runs next.
    stale.Reset();
    EXPECT_TRUE(AttachPoint::Listen(path, a.Get()));
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(AttachPoint, AnAttachedAppGetsAWindowChannel) {
    compositor::WindowServer server({.Print = false});
    auto [connections, service] = zem::NewChannel().value();
    zem::OwnedHandle a(connections), b(service);
    std::string path = scratchPath("windows.sock");
    // Only Windows is filled in; Launcher and Apps stay empty. The function refers to `server`,
    // which is declared before `point` and so outlives it.
    auto point = AttachPoint::Listen(path, a.Get(), {.Windows = [&] { return server.NewClient("attached"); }});
    ASSERT_TRUE(point);
    auto ch = Attach(path, windowRequest);
    ASSERT_TRUE(ch) << ch.error().Message();
    ASSERT_TRUE(zem::Write(ch->Get(), win::Marshal(win::Create{8, 8, 0, "attached"})));
    std::array<uint8_t, 512> buf;
    std::array<zem::Handle, 4> hs{};
    auto got = zem::ReadMsgWait(ch->Get(), buf, hs);
    ASSERT_TRUE(got);
    // The reply brings exactly one handle, which `mem` takes over so that it is closed when the
    // test ends.
    ASSERT_EQ(got->Handles, 1u);
    zem::OwnedHandle mem(hs[0]);
    auto m = win::Unmarshal(std::span<const uint8_t>(buf.data(), got->Bytes));
    ASSERT_TRUE(m);
    EXPECT_EQ(win::Kind(*m), win::KindCreated);
    EXPECT_EQ(server.Windows().at(0).Client, "attached");

    // Without a compositor the request is refused.
    point->reset();
    // Same path, but with the default, empty Services: "window" has no function to call, and
    // Attach must report that as a failure.
    auto bare = AttachPoint::Listen(path, a.Get());
    ASSERT_TRUE(bare);
    EXPECT_FALSE(Attach(path, windowRequest));
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace host::up
