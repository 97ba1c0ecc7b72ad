/*
 * Runs the spawner end to end: a signed spawn request goes in over a channel, and either a real
 * test app starts or a refusal comes back. The fixture plays the requesting service on one end
 * while a second task runs Serve on the other. The connection functions given to the spawner keep
 * the far ends of the app's channels, so a test can read what the app wrote. They share that state
 * with the test body, hence the mutexes. Shutdown has a fixed order: close the service end, join
 * the task, destroy the spawner, then count descriptors.
 */
#include "host/spawn/spawn_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>

#include "host/kernel/testing/open_fds.h"
#include "host/repo/repository.h"
#include "host/repo/signer.h"
#include "platform/json.h"
#include "platform/signal.h"
#include "platform/task.h"
#include "sdk/zem/zem.h"

namespace zem::abi {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// SpawnReply. A failed comparison then shows the reply as JSON instead of raw bytes.
void PrintTo(const SpawnReply& r, std::ostream* os) { *os << platform::json::Marshal(r); }
}  // namespace zem::abi

namespace host::spawn {
namespace {

using zem::abi::SpawnReply;
using zem::abi::SpawnRequest;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Read from disk once and shared by all tests. A file that can't be opened gives an empty image,
// which SetUp turns into a failure.
const std::vector<uint8_t>& appImage() {
    static const std::vector<uint8_t> image = [] {
        std::ifstream file(ZEM_TEST_APP, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }();
    return image;
}

// The seed is 32 copies of `fill`, so equal fills give the same key: 1 is the key the fixture
// trusts, 2 serves as a stranger's.
repo::Signer keyFrom(uint8_t fill) {
    std::array<uint8_t, 32> seed;
    seed.fill(fill);
    return *repo::Signer::FromSeed(seed);
}

// A memory object holding `bytes`, made as any sender could make one: not
// sealed, so the sender may still write to it or shrink it.
zem::OwnedHandle memoryHolding(std::span<const uint8_t> bytes) {
    int fd = memfd_create("test-executable", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The write leaves the file offset at the end of the object, so whoever receives it can't
    // count on reading from the current position.
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return zem::OwnedHandle(static_cast<zem::Handle>(fd));
}

// What a request carries: the record, the executable and the handles.
struct Sent {
    SpawnRequest Record;
    // Kept apart from Record.Size and Record.Signature, so a test can change the bytes and leave
    // the claims about them as they were.
    std::vector<uint8_t> Executable;
    std::string Text;  // the message; the record's JSON when empty
    int Handles = 1;   // memory objects holding the executable
};

// A request for the test app under `manifest`, signed by `key`.
Sent signedRequest(const repo::Signer& key, std::string_view manifest, std::vector<std::string> args = {}) {
    Sent s;
    s.Executable = appImage();
    s.Record.Args = std::move(args);
    s.Record.Size = static_cast<int64_t>(s.Executable.size());
    s.Record.Signature = key.Sign(repo::executablePurpose, s.Executable);
    s.Record.Manifest = bytesOf(manifest);
    s.Record.ManifestSig = key.Sign(repo::manifestPurpose, s.Record.Manifest);
    return s;
}

constexpr std::string_view reporterManifest = R"({"name":"reporter","permissions":["network"]})";
// Declares no permission at all, so an app under it gets just the compositor and file connections.
constexpr std::string_view quietManifest = R"({"name":"quiet"})";
constexpr std::string_view storeManifest = R"({"name":"store","permissions":["apps"]})";

// The far ends of the connections the spawner asked for, by app name.
struct Connections {
    // Guards the members below: the spawner's calls fill them while the test body may be reading.
    std::mutex Mu;
    std::map<std::string, zem::OwnedHandle> Compositor, Files;
    std::vector<zem::OwnedHandle> Network, Apps;
    std::vector<std::vector<uint8_t>> NetworkManifests, AppsManifests;
    // Raised by Make and by the Network function; the refusal test expects it to stay 0.
    int Calls = 0;

    // Keeps one end under the app's name and returns the other for the app. A second start under
    // the same name replaces the entry, so a test can reach just the latest one. If no channel can
    // be made, TRY passes the error on to the spawner.
    platform::Result<zem::OwnedHandle> Make(std::map<std::string, zem::OwnedHandle>& into, const std::string& app) {
        auto [ours, theirs] = TRY(zem::NewChannel());
        std::lock_guard lock(Mu);
        Calls++;
        into[app] = zem::OwnedHandle(ours);
        return zem::OwnedHandle(theirs);
    }
};

// The spawner on one spawn channel, served on its own task, with the test
// app's standard output on a pipe and every ended app told.
class SpawnServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(appImage().empty());
        // Counted before the pipe, the spawner and the channel exist, so that TearDown can expect
        // the same number once they are gone.
        descriptorsBefore_ = host::kernel::testing::OpenDescriptors();
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        output_ = platform::Fd(out[0]);
        SpawnerOptions o;
        o.Trusted = {trusted_.Public()};
        o.Compositor = [this](const std::string& app) { return conns_.Make(conns_.Compositor, app); };
        o.Files = [this](const std::string& app) { return conns_.Make(conns_.Files, app); };
        // Receives the manifest bytes rather than the app's name. The span is copied, because the
        // test compares the bytes after this call has returned.
        o.Network = [this](std::span<const uint8_t> manifest) -> platform::Result<zem::OwnedHandle> {
            auto [ours, theirs] = TRY(zem::NewChannel());
            std::lock_guard lock(conns_.Mu);
            conns_.Calls++;
            conns_.Network.emplace_back(ours);
            conns_.NetworkManifests.emplace_back(manifest.begin(), manifest.end());
            return zem::OwnedHandle(theirs);
        };
        o.Apps = [this](std::span<const uint8_t> manifest) -> platform::Result<zem::OwnedHandle> {
            auto [ours, theirs] = TRY(zem::NewChannel());
            std::lock_guard lock(conns_.Mu);
            conns_.Apps.emplace_back(ours);
            conns_.AppsManifests.emplace_back(manifest.begin(), manifest.end());
            return zem::OwnedHandle(theirs);
        };
        // The app reads this variable and reports it as "greeting", which shows that Env reaches
        // its environment.
        o.Env = {"ZEM_TEST_GREETING=hi"};
        o.Output = platform::Fd(out[1]);
        // Called from outside the test body, so the list has its own lock; a test must hold
        // endedMu_ to read it.
        o.Ended = [this](const EndedApp& e) {
            std::lock_guard lock(endedMu_);
            ended_.push_back(e);
        };
        auto s = Spawner::New(std::move(o));
        ASSERT_TRUE(s) << s.error().Message();
        spawner_ = std::move(*s);
        auto [ours, theirs] = *zem::NewChannel();
        service_.Reset(ours);
        spawnerEnd_.Reset(theirs);
    }

    // The spawner starts reading requests: at the first send, unless a test
    // queued requests by hand before.
    void serve() {
        // Makes later calls harmless: send and reply both call serve, and just the first one
        // starts the task.
        if (serving_.Joinable()) return;
        // Serve gets the bare handle while spawnerEnd_ keeps ownership, so spawnerEnd_ must not be
        // reset until the task is joined.
        serving_ = platform::Task([this] { served_ = spawner_->Serve(spawnerEnd_.Get()); });
    }

    void TearDown() override {
        service_.Reset();  // the service goes: Serve ends
        // The join comes before the next two lines because the task uses spawnerEnd_ and writes
        // served_ as it ends.
        serving_.Join();
        spawnerEnd_.Reset();
        EXPECT_TRUE(served_) << served_.error().Message();
        spawner_.reset();  // kills and reaps the apps still running
        // No lock is needed from here on: the serving task is joined and the spawner that called
        // the connection functions is destroyed.
        conns_.Compositor.clear();
        conns_.Files.clear();
        conns_.Network.clear();
        conns_.Apps.clear();
        output_.Reset();
        // Has to come last, after every end held by the fixture is closed; a handle left open by a
        // test or by the spawner shows up as a higher count.
        EXPECT_EQ(host::kernel::testing::OpenDescriptors(), descriptorsBefore_) << "no descriptor leaked";
    }

    void send(const Sent& s) {
        std::string text = s.Text.empty() ? platform::json::Marshal(s.Record) : s.Text;
        std::vector<zem::OwnedHandle> owned;
        // Each handle is a separate object with its own full copy of the executable, so Handles =
        // 2 attaches two objects and 0 attaches none.
        for (int i = 0; i < s.Handles; i++) owned.push_back(memoryHolding(s.Executable));
        std::vector<zem::Handle> handles;
        for (auto& h : owned) handles.push_back(h.Get());
        ASSERT_TRUE(zem::WriteMsg(service_.Get(), text, handles));
        // A successful write hands the descriptors over, so closing them here too would close them
        // twice. If the write fails, the assertion returns before this line and `owned` closes
        // them.
        for (auto& h : owned) h.Release();  // the spawner's now
        // Started after the write, so the first request is already queued when Serve begins to
        // read.
        serve();
    }

    // Returns a value, so it can't use ASSERT macros: a failed read or parse is recorded with
    // EXPECT and an empty reply goes back to the caller.
    SpawnReply reply() {
        serve();
        std::vector<uint8_t> buf(zem::abi::maxSpawnReply);
        auto n = zem::ReadWait(service_.Get(), buf);
        EXPECT_TRUE(n) << n.error().Message();
        if (!n) return {};
        auto r = platform::json::Unmarshal<SpawnReply>(std::string_view(reinterpret_cast<char*>(buf.data()), *n));
        EXPECT_TRUE(r);
        return r ? *r : SpawnReply{};
    }

    // The report the app wrote on its compositor connection: "key=value" lines.
    std::map<std::string, std::string> report(const std::string& app) {
        std::map<std::string, std::string> out;
        std::string text = readOn(compositorOf(app));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
            start = end + 1;
        }
        return out;
    }

    // The lock covers the lookup alone, so a caller can block on the returned channel without
    // holding up the spawner. The map still owns the handle, and `at` throws when no connection
    // was made for the app.
    zem::Channel compositorOf(const std::string& app) {
        std::lock_guard lock(conns_.Mu);
        return conns_.Compositor.at(app).Get();
    }

    static std::string readOn(zem::Channel ch) {
        std::vector<uint8_t> buf(4096);
        auto n = zem::ReadWait(ch, buf);
        EXPECT_TRUE(n) << n.error().Message();
        return n ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) : "";
    }

    // Reads a byte at a time so that nothing after the newline is taken from the pipe. It blocks
    // until a newline arrives, or returns what it has at end of file or on an error.
    std::string outputLine() {
        std::string line;
        char c;
        while (read(output_.Get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    int descriptorsBefore_ = 0;
    repo::Signer trusted_ = keyFrom(1);
    Connections conns_;
    platform::Fd output_;
    std::mutex endedMu_;
    std::vector<EndedApp> ended_;
    std::unique_ptr<Spawner> spawner_;
    zem::OwnedHandle service_, spawnerEnd_;
    // Written by the serving task; read it only after serving_ has been joined.
    platform::Status served_;
    platform::Task serving_;
};

TEST_F(SpawnServerTest, SignedAppStartsWithItsHandlesArgumentsAndNetwork) {
    send(signedRequest(trusted_, reporterManifest, {"https://example.org/", "--once"}));
    SpawnReply r = reply();
    ASSERT_EQ(r.Error, "");
    ASSERT_GT(r.Process, 0);

    // The app writes its report last, after its output line and its other greetings, so once this
    // returns the reads below find their messages waiting.
    auto seen = report("reporter");
    EXPECT_EQ(seen["name"], "reporter");
    EXPECT_EQ(seen["args"], "https://example.org/|--once");
    // 0 to 2 are the standard streams; the compositor gets 3, the file service 4 and the declared
    // network connection 5.
    EXPECT_EQ(seen["handles"], "3,4,5");
    EXPECT_EQ(seen["network"], "yes");
    EXPECT_EQ(seen["greeting"], "hi");
    {
        std::lock_guard lock(conns_.Mu);
        EXPECT_EQ(readOn(conns_.Files.at("reporter").Get()), "hello files");
        ASSERT_EQ(conns_.Network.size(), 1u);
        EXPECT_EQ(readOn(conns_.Network[0].Get()), "hello network");
        EXPECT_EQ(conns_.NetworkManifests[0], bytesOf(reporterManifest)) << "the manifest as signed";
    }
    EXPECT_EQ(outputLine(), "reporter: started");
    EXPECT_EQ(spawner_->Running(), (std::vector<RunningApp>{{static_cast<pid_t>(r.Process), "reporter"}}));

    // Its window closes: it ends and is reaped.
    {
        std::lock_guard lock(conns_.Mu);
        // The app's wait on its first handle fails once this peer is closed, which makes it leave
        // its loop and return 0, the status expected below.
        conns_.Compositor.at("reporter").Reset();
    }
    ASSERT_TRUE(spawner_->WaitAll(std::chrono::seconds(30)));
    EXPECT_TRUE(spawner_->Running().empty());
    // WaitAll returns once every ended app has been told.
    std::lock_guard lock(endedMu_);
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].Pid, r.Process);
    EXPECT_EQ(ended_[0].Name, "reporter");
    EXPECT_EQ(ended_[0].Status, 0);
}

TEST_F(SpawnServerTest, NetworkOnlyWhenDeclared) {
    send(signedRequest(trusted_, quietManifest));
    ASSERT_GT(reply().Process, 0);
    auto seen = report("quiet");
    EXPECT_EQ(seen["network"], "no");
    EXPECT_EQ(seen["args"], "");
    std::lock_guard lock(conns_.Mu);
    EXPECT_TRUE(conns_.Network.empty());
}

// The reporter declares "network" but not "apps", so it also shows that one permission does not
// bring the other. Two apps start and a single application service connection is expected.
TEST_F(SpawnServerTest, AChannelToTheApplicationServiceOnlyWhenDeclared) {
    struct Case {
        std::string_view Manifest;
        std::string Name, Apps;
    } cases[] = {{reporterManifest, "reporter", "no"}, {storeManifest, "store", "yes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        send(signedRequest(trusted_, c.Manifest));
        ASSERT_GT(reply().Process, 0);
        EXPECT_EQ(report(c.Name)["apps"], c.Apps);
    }
    std::lock_guard lock(conns_.Mu);
    ASSERT_EQ(conns_.Apps.size(), 1u);
    EXPECT_EQ(readOn(conns_.Apps[0].Get()), "hello apps");
    EXPECT_EQ(conns_.AppsManifests[0], bytesOf(storeManifest)) << "the manifest as signed";
}

TEST_F(SpawnServerTest, TwoRequestsInARowAnsweredInOrder) {
    Sent refused = signedRequest(trusted_, quietManifest);
    // Flips one bit after signing, so the first of three requests is refused. The two behind it
    // must still be served, and the replies must keep the order of sending.
    refused.Executable[100] ^= 1;
    // Sixteen is the largest number of arguments accepted; the refusal table below tries 17.
    std::vector<std::string> sixteen(16, "x");
    send(refused);
    send(signedRequest(trusted_, quietManifest, sixteen));
    send(signedRequest(trusted_, reporterManifest));
    EXPECT_EQ(reply().Error, "the executable's signature does not match");
    SpawnReply second = reply();
    SpawnReply third = reply();
    ASSERT_EQ(second.Error, "");
    ASSERT_EQ(third.Error, "");
    EXPECT_EQ(report("quiet")["args"], "x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x");
    EXPECT_EQ(report("reporter")["name"], "reporter");
    auto running = spawner_->Running();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0], (RunningApp{static_cast<pid_t>(second.Process), "quiet"}));
    EXPECT_EQ(running[1], (RunningApp{static_cast<pid_t>(third.Process), "reporter"}));
}

TEST_F(SpawnServerTest, AppsStillRunningEndWithTheSpawner) {
    send(signedRequest(trusted_, quietManifest));
    SpawnReply r = reply();
    ASSERT_GT(r.Process, 0);
    // Reading the report proves that the app is up before the shutdown starts.
    EXPECT_EQ(report("quiet")["name"], "quiet");
    service_.Reset();
    serving_.Join();
    spawner_.reset();
    // Signal 0 delivers nothing and just tests whether the process exists. A killed but unreaped
    // child would still be found, so ESRCH shows that it was reaped too.
    EXPECT_NE(kill(static_cast<pid_t>(r.Process), 0), 0) << "killed and reaped";
    EXPECT_EQ(errno, ESRCH);
}

// Every refusal names its reason, and nothing is started: no connection is
// made for the app and no process runs.
TEST_F(SpawnServerTest, RefusalsSayWhyAndStartNothing) {
    // Its signatures are well formed and match the bytes, but its public key is not in Trusted, so
    // the refusal must name the key rather than report a mismatch.
    repo::Signer stranger = keyFrom(2);
    const std::string strangerID = stranger.ID().String();
    const int64_t appSize = static_cast<int64_t>(appImage().size());
    struct Case {
        const char* Name;
        // Gets a request that would be accepted and spoils it, so the expected text can be traced
        // to that change.
        std::function<void(Sent&)> Change;
        std::string Want;
    };
    // Some rows also pin the order of checks. The changed manifest loses its closing brace and
    // would no longer parse, yet the signature mismatch is what gets reported, so signatures come
    // before parsing. With both signatures by a stranger, the executable's is named. A size of
    // 268435457 is refused for exceeding the limit, not for exceeding the object.
    Case cases[] = {
        {"executable changed by one byte after signing", [](Sent& s) { s.Executable[s.Executable.size() / 2] ^= 0x20; },
         "the executable's signature does not match"},
        {"manifest changed after signing", [](Sent& s) { s.Record.Manifest.back() = ' '; },
         "the manifest's signature does not match"},
        {"executable signed for the manifest's purpose",
         [&](Sent& s) { s.Record.Signature = trusted_.Sign(repo::manifestPurpose, s.Executable); },
         "the executable's signature does not match"},
        {"signed by an unknown key", [&](Sent& s) { s = signedRequest(stranger, quietManifest); },
         "the executable is signed by an untrusted key (key " + strangerID + ")"},
        {"manifest signed by an unknown key",
         [&](Sent& s) { s.Record.ManifestSig = stranger.Sign(repo::manifestPurpose, s.Record.Manifest); },
         "the manifest is signed by an untrusted key (key " + strangerID + ")"},
        {"signature file empty", [](Sent& s) { s.Record.Signature.clear(); },
         "the executable's signature is malformed"},
        {"signature one byte short", [](Sent& s) { s.Record.Signature.pop_back(); },
         "the executable's signature is malformed"},
        {"manifest signature not a signature", [](Sent& s) { s.Record.ManifestSig = bytesOf("ZEMSIG1 and more"); },
         "the manifest's signature is malformed"},
        {"empty executable", [](Sent& s) { s.Record.Size = 0; }, "an empty executable"},
        {"negative size", [](Sent& s) { s.Record.Size = -1; }, "a negative executable size (-1)"},
        {"size beyond any app", [](Sent& s) { s.Record.Size = maxExecutable + 1; },
         "an executable of 268435457 bytes, more than 268435456"},
        {"size larger than the object", [](Sent& s) { s.Record.Size++; },
         fmt::format("the memory object holds {} bytes, fewer than the {} the request gives", appSize, appSize + 1)},
        {"two handles", [](Sent& s) { s.Handles = 2; }, "the request carries 2 handles, not one memory object"},
        {"no handle", [](Sent& s) { s.Handles = 0; }, "the request carries no memory object"},
        {"not JSON", [](Sent& s) { s.Text = "hello"; },
         "the request is not a spawn request: json: parse error at line 1, column 1: syntax error while parsing "
         "value - invalid literal; last read: 'h'"},
        {"size of the wrong type", [](Sent& s) { s.Text = R"({"size":"big"})"; },
         "the request is not a spawn request: json: key \"size\": expected an integer, found a string"},
        {"17 arguments", [](Sent& s) { s.Record.Args.assign(17, "x"); }, "17 arguments, more than 16"},
        {"manifest that does not parse",
         [&](Sent& s) { s = signedRequest(trusted_, R"({"name":"..","title":"Up"})"); },
         R"(the manifest does not parse: manifest: bad name "..")"},
        {"request larger than the spawner reads", [](Sent& s) { s.Text.assign(maxRequest + 1, ' '); },
         "the request is larger than 131072 bytes"},
    };
    // Each case starts from a freshly signed request, and all go to the same spawner, so a refusal
    // must leave it ready for the next one.
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Sent s = signedRequest(trusted_, quietManifest);
        c.Change(s);
        send(s);
        EXPECT_EQ(reply(), (SpawnReply{.Error = c.Want}));
    }
    EXPECT_TRUE(spawner_->Running().empty());
    std::lock_guard lock(conns_.Mu);
    EXPECT_EQ(conns_.Calls, 0) << "no connection was made for a refused app";
}

// The sender may change its memory object after sending it; the spawner
// reads the object's size as it finds it and never touches a missing page.
TEST_F(SpawnServerTest, MemoryObjectShrunkAfterSending) {
    Sent s = signedRequest(trusted_, quietManifest);
    zem::OwnedHandle object = memoryHolding(s.Executable);
    // A duplicate refers to the same memory object, so truncating through it also shrinks what the
    // spawner has been sent.
    int kept = dup(static_cast<int>(object.Get()));
    zem::Handle attached[] = {object.Get()};
    // Written by hand because send() would start the spawner at once. Here the object must shrink
    // to 10 bytes before serve() lets the request be read, or the result would depend on timing.
    ASSERT_TRUE(zem::WriteMsg(service_.Get(), platform::json::Marshal(s.Record), attached));
    object.Release();
    ASSERT_EQ(ftruncate(kept, 10), 0);
    close(kept);
    serve();
    EXPECT_EQ(reply().Error, fmt::format("the memory object holds 10 bytes, fewer than the {} the request gives",
                                         s.Executable.size()));
    EXPECT_TRUE(spawner_->Running().empty());
}

TEST_F(SpawnServerTest, HandleThatIsNotAMemoryObject) {
    Sent s = signedRequest(trusted_, quietManifest);
    auto [ours, theirs] = *zem::NewChannel();
    // Holds the other end open while the request is handled and closes it when the test ends;
    // `theirs` goes to the spawner with the message.
    zem::OwnedHandle keep(ours);
    zem::Handle attached[] = {theirs};
    ASSERT_TRUE(zem::WriteMsg(service_.Get(), platform::json::Marshal(s.Record), attached));
    serve();
    EXPECT_EQ(reply().Error, "the attached handle is not a memory object");
}

// A refusal text made from the manifest can be longer than a reply may be:
// it is cut, not the reply dropped.
TEST_F(SpawnServerTest, LongRefusalIsCutToFitTheReply) {
    // Quotes grow at each step: the refusal text writes one as \" and the JSON reply escapes both
    // of those characters again, so 3000 quotes would take about 12000 bytes.
    std::string name(3000, '"');
    send(signedRequest(trusted_, platform::json::Marshal(manifest::Manifest{.Name = name + "é"})));
    serve();
    // Larger than the reply limit on purpose, so an oversized reply can be read and caught by the
    // length check below.
    std::vector<uint8_t> buf(64 * 1024);
    auto n = zem::ReadWait(service_.Get(), buf);
    ASSERT_TRUE(n);
    EXPECT_LE(*n, zem::abi::maxSpawnReply);
    auto r = platform::json::Unmarshal<SpawnReply>(std::string_view(reinterpret_cast<char*>(buf.data()), *n));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Error.starts_with(R"(the manifest does not parse: manifest: bad name "\"\")"))
        << r->Error.substr(0, 200);
    EXPECT_TRUE(r->Error.ends_with("…")) << r->Error;
}

TEST(EncodeReplyTest, CutsNeverInsideACharacter) {
    // "é" takes two bytes in UTF-8, so the padding moves the character boundaries between even and
    // odd offsets, and a cut at a fixed byte count would split a character for some of them.
    for (size_t pad = 0; pad < 4; pad++) {
        SCOPED_TRACE(pad);
        SpawnReply reply{.Error = std::string(pad, 'a')};
        for (int i = 0; i < 600; i++) reply.Error += "é";
        std::string text = EncodeReply(reply);
        EXPECT_LE(text.size(), zem::abi::maxSpawnReply);
        auto back = platform::json::Unmarshal<SpawnReply>(text);
        ASSERT_TRUE(back);
        // These three bytes are U+FFFD, the character commonly put in place of broken UTF-8.
        EXPECT_EQ(back->Error.find("\xEF\xBF\xBD"), std::string::npos) << "no character was split";
        EXPECT_TRUE(back->Error.ends_with("é…"));
    }
    // An empty Error is left out of the JSON altogether.
    EXPECT_EQ(EncodeReply({.Process = 42}), R"({"process":42})");
}

// The copy the spawner checks and runs is its own: sealed, and unchanged by
// what the sender does to its object afterwards.
TEST(CopySealedTest, CopyIsSealedAndIndependent) {
    std::vector<uint8_t> bytes(100'000, 'a');
    zem::OwnedHandle source = memoryHolding(bytes);
    int from = static_cast<int>(source.Get());
    // Asks for half of the source, so the length check below shows that the copy has the requested
    // size and not the object's.
    auto copy = CopySealed(from, 50'000);
    ASSERT_TRUE(copy) << copy.error().Message();
    int fd = static_cast<int>(copy->Get());
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 50'000);
    // The write seal makes this fail, and the shrink seal does the same for the truncation after
    // it.
    EXPECT_LT(pwrite(fd, "b", 1, 0), 0);
    EXPECT_NE(ftruncate(fd, 10), 0);

    ASSERT_EQ(pwrite(from, "b", 1, 0), 1);
    char first = 0;
    ASSERT_EQ(pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(first, 'a');

    ASSERT_EQ(ftruncate(from, 10), 0);
    // Only 10 bytes are left where 50,000 are asked for, so the copy must be refused with
    // ErrShortMemory rather than come out short.
    auto shrunk = CopySealed(from, 50'000);
    ASSERT_FALSE(shrunk);
    EXPECT_TRUE(shrunk.error().Is(ErrShortMemory));
}

TEST(SpawnerOptionsTest, ConnectionFunctionsAreNeeded) {
    // Default options hold no connection functions, so New itself must fail, before there is a
    // spawner to send requests to.
    auto s = Spawner::New(SpawnerOptions{});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrSpawnerOptions));
}

}  // namespace
}  // namespace host::spawn
