// `zem web` as a newcomer runs it, headless: the PNGs it writes show the
// page's title in the display face and the status line of each load; a
// second address typed into the field and the wheel over the article are
// played through the compositor's control socket. The pages come from
// servers on this machine (HTTPS with HTTP/2 from nghttpd, HTTPS with gzip
// from a small Python server, certificates of a local authority), reached
// from inside the booted system through the user-mode network's gateway.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "glide/colour.h"
#include "glide/surface.h"
#include "glide/ui/theme.h"
#include "host/compositor/control.h"
#include "host/compositor/testing/xvfb.h"
#include "platform/http/testing/tls_server.h"

extern char** environ;

namespace {

namespace t = platform::http::testing;

constexpr std::string_view gatewayAddress = "10.0.2.2";  // this machine, seen from the booted system

struct Image {
    uint32_t Width = 0, Height = 0;
    std::vector<uint8_t> Rgba;
    uint32_t At(uint32_t x, uint32_t y) const {
        const uint8_t* p = &Rgba[(size_t(y) * Width + x) * 4];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

// With ZEM_WEB_TEST_KEEP=FOLDER set, every PNG read is copied there for a
// person to look at.
std::optional<Image> readPNG(const std::string& path) {
    if (const char* keep = std::getenv("ZEM_WEB_TEST_KEEP"); keep && *keep) {
        std::error_code ignored;
        std::filesystem::copy_file(path, std::filesystem::path(keep) / std::filesystem::path(path).filename(),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return std::nullopt;
    png.format = PNG_FORMAT_RGBA;
    Image img;
    img.Width = png.width;
    img.Height = png.height;
    img.Rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.Rgba.data(), 0, nullptr)) return std::nullopt;
    return img;
}

int channelDistance(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift : {0, 8, 16}) d = std::max(d, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    return d;
}

struct Point {
    int X = 0, Y = 0;
};

// Where `text`, drawn in `face` and `colour` on the window's background,
// shows in `img` with its left edge at `x` and its top within [y0, y1).
std::optional<Point> findText(const Image& img, glide::Face& face, std::string_view text, glide::Colour colour, int x,
                              int y0, int y1, int backgroundX = 2, int backgroundY = 2) {
    const glide::Mask mask = face.Render(text);
    const int w = int(mask.W), h = int(mask.H);
    if (w == 0 || x + w > int(img.Width)) return std::nullopt;
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    auto surface = glide::SurfaceOver({reinterpret_cast<uint8_t*>(px.data()), px.size() * 4}, w, h, w);
    if (!surface) return std::nullopt;
    // On the window's background, sampled where nothing is drawn.
    surface->Clear(glide::Colour(0xff000000 | img.At(uint32_t(backgroundX), uint32_t(backgroundY))));
    surface->DrawMask(0, 0, mask, colour);
    // Drawn by the same code, the pixels agree but for rounding; a few may
    // differ where something else is drawn close by.
    const size_t allowed = px.size() / 100;
    for (int y = y0; y < y1 && y + h <= int(img.Height); y++) {
        size_t wrong = 0;
        for (int j = 0; j < h && wrong <= allowed; j++)
            for (int i = 0; i < w && wrong <= allowed; i++)
                wrong += channelDistance(img.At(uint32_t(x + i), uint32_t(y + j)), px[size_t(j * w + i)] & 0xffffff) > 24;
        if (wrong <= allowed) return Point{x, y};
    }
    return std::nullopt;
}

// The window's padding: the address row, the status line and the article
// all start this far from the left edge.
constexpr int leftMargin = 24;

// zem-web running, its standard output read line by line.
class WebRun {
public:
    // Headless, whether or not a display is there; with `display` (":N"),
    // on that X display.
    explicit WebRun(std::vector<std::string> args, const std::string& display = "") {
        if (display.empty()) args.insert(args.begin(), "--headless");
        std::vector<std::string> env;
        for (char** e = environ; *e; e++)
            if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        args.insert(args.begin(), ZEM_WEB_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ZEM_WEB_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    ~WebRun() {
        if (pid_ > 0) Stop(SIGTERM);
        if (out_) std::fclose(out_);
    }

    pid_t Pid() const { return pid_; }

    // Its next output line; nullopt once it has ended.
    std::optional<std::string> Line() {
        char* line = nullptr;
        size_t capacity = 0;
        const ssize_t n = out_ ? ::getline(&line, &capacity, out_) : -1;
        std::optional<std::string> l;
        if (n > 0) l = std::string(line, size_t(n) - (line[n - 1] == '\n'));
        std::free(line);
        if (l) {
            if (l->starts_with("web: ")) statuses_.push_back(l->substr(5));
            if (auto at = l->find("control socket is "); at != std::string::npos) {
                control_ = l->substr(at + 18, l->find(':', at) - at - 18);
            }
        }
        return l;
    }

    // Reads until the next PNG has been written; false when it ends first.
    bool NextSnapshot() {
        while (auto l = Line())
            if (l->starts_with("zem web: the window is in ")) return true;
        return false;
    }

    // The statuses the reader has shown so far, in order.
    const std::vector<std::string>& Statuses() const { return statuses_; }
    const std::string& Control() const { return control_; }

    // Waits for its end; its wait status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // Sends `sig` and waits for its end; its wait status.
    int Stop(int sig) {
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::vector<std::string> statuses_;
    std::string control_;
};

// Without an address: the demo site served by zem web itself, its text on
// many rows of the article.
TEST(ZemWebDemo, OnceWritesThePNGOfTheDemoSite) {
    const std::string png = std::filesystem::temp_directory_path() / fmt::format("zem-web-test-{}.png", ::getpid());
    WebRun web({"--once", "--network-answer", "allow", "--png", png});
    ASSERT_TRUE(web.NextSnapshot());
    const int status = web.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto img = readPNG(png);
    ASSERT_TRUE(img);
    std::filesystem::remove(png);
    EXPECT_EQ(img->Width, 720u);
    EXPECT_EQ(img->Height, 560u);
    // Text is drawn in light colours on the dark background: the article's
    // area (below the status line) holds many bright pixels, on many rows.
    size_t bright = 0, rows = 0;
    for (uint32_t y = 110; y < img->Height; y++) {
        size_t inRow = 0;
        for (uint32_t x = 0; x < img->Width; x++) {
            const uint32_t c = img->At(x, y);
            if (((c >> 16) & 0xff) > 0xc0 && ((c >> 8) & 0xff) > 0xc0 && (c & 0xff) > 0xc0) inRow++;
        }
        bright += inRow;
        rows += inRow > 0;
    }
    EXPECT_GT(bright, 2000u);
    EXPECT_GT(rows, 100u);
}

class ZemWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!t::Installed("nghttpd") || !t::Installed("openssl") || !t::Installed("python3")) {
            skip_ = "nghttpd, openssl and python3 are needed";
            return;
        }
        dir_ = std::make_unique<t::TempDir>(t::TempDir::Make().value());
        auto ca = t::LocalCA::Make(dir_->Path(), "web");
        ASSERT_TRUE(ca) << ca.error().Message();
        auto pair = ca->Issue("pages", {std::string(gatewayAddress), "127.0.0.1"});
        ASSERT_TRUE(pair) << pair.error().Message();
        // The reader trusts the authority as `zem net get` does.
        ASSERT_EQ(::setenv("ZEM_NET_CACERT", (dir_->Path() + "/web-ca.pem").c_str(), 1), 0);

        const std::string www = dir_->Path() + "/www";
        std::filesystem::create_directories(www);
        std::ofstream(www + "/page.html") << page("Lighthouse Notes", 60);
        std::ofstream(www + "/next.html") << page("Second Page", 60);
        std::string big = "<title>Big</title>";
        while (big.size() < 9 * 1048576) big += "<p>Nine mebibytes of text, of which the reader keeps eight.</p>\n";
        std::ofstream(www + "/big.html") << big;

        auto h2 = t::StartNghttpd(www, *pair);
        ASSERT_TRUE(h2) << h2.error().Message();
        http2_ = std::move(*h2);
        auto gz = t::ServerProcess::Start(
            [&](uint16_t port) {
                return std::vector<std::string>{"python3", ZEM_WEB_GZIP_SERVER, www, std::to_string(port), pair->Key,
                                                pair->Cert};
            },
            "listening");
        ASSERT_TRUE(gz) << gz.error().Message();
        gzip_ = std::move(*gz);
        auto theme = ui::NewTheme(1);
        ASSERT_TRUE(theme) << theme.error().Message();
        theme_ = *theme;
    }
    static void TearDownTestSuite() {
        http2_.reset();
        gzip_.reset();
        dir_.reset();
        theme_.reset();
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    static std::string page(const std::string& title, int paragraphs) {
        std::string html = fmt::format("<!doctype html><html><head><title>{}</title></head><body><h1>{}</h1>", title, title);
        for (int i = 0; i < paragraphs; i++)
            html += fmt::format("<p>Paragraph {} of {}, long enough to wrap once the window is narrow.</p>", i, title);
        return html + "</body></html>";
    }

    static std::string http2(const std::string& path) {
        return fmt::format("https://{}:{}/{}", gatewayAddress, http2_->Port(), path);
    }
    static std::string gzipped(const std::string& path) {
        return fmt::format("https://{}:{}/{}", gatewayAddress, gzip_->Port(), path);
    }

    std::string png(const std::string& name) const {
        return fmt::format("{}/{}-{}.png", dir_->Path(), name, ::getpid());
    }

    // Where the title shows in the display face; nullopt when it does not.
    static std::optional<Point> findTitle(const Image& img, const std::string& title) {
        return findText(img, *theme_->Display, title, glide::TextPrimary, leftMargin, 60, 200);
    }
    // Whether the status line shows `status` in the body face.
    static bool showsStatus(const Image& img, const std::string& status) {
        return findText(img, *theme_->Body, status, glide::TextSecondary, leftMargin, 40, 120).has_value();
    }

    static inline std::string skip_;
    static inline std::unique_ptr<t::TempDir> dir_;
    static inline std::unique_ptr<t::ServerProcess> http2_, gzip_;
    static inline std::shared_ptr<ui::Theme> theme_;
};

// Each address in a run of its own with --once: the status line printed and
// drawn, and the title drawn in the display face where the page has one.
TEST_F(ZemWeb, OnceShowsTheStatusAndTheTitle) {
    struct Case {
        std::string Name;
        std::string Address;
        std::string Answer;
        std::string StatusStart;  // the status begins with this
        std::string StatusPart;   // and holds this
        std::string Title;        // drawn in the display face; empty: none
    };
    const std::string host = std::string(gatewayAddress);
    const Case cases[] = {
        {"http2", http2("page.html"), "allow", host + " \u00b7 200 OK \u00b7 ", " \u00b7 encrypted \u00b7 ",
         "Lighthouse Notes"},
        {"gzip", gzipped("next.html"), "allow", host + " \u00b7 200 OK \u00b7 ", " \u00b7 encrypted \u00b7 ",
         "Second Page"},
        {"missing", http2("missing.html"), "allow", host + " \u00b7 404 Not Found \u00b7 ", " \u00b7 encrypted \u00b7 ",
         "404 Not Found"},
        {"big", http2("big.html"), "allow", host + " \u00b7 200 OK \u00b7 8.0 MB \u00b7 encrypted \u00b7 ", "", "Big"},
        {"ftp", "ftp://" + host + "/page.html", "allow", "\"ftp://" + host + "/page.html\" isn't a web address.", "",
         ""},
        {"empty", "   ", "allow", "Type an address, like example.com.", "", ""},
        {"refused", http2("page.html"), "deny", "Web may not use the network.", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = png(c.Name);
        WebRun web({"--once", "--network-answer", c.Answer, "--png", file, c.Address});
        ASSERT_TRUE(web.NextSnapshot());
        ASSERT_FALSE(web.Statuses().empty());
        const std::string status = web.Statuses().back();
        EXPECT_TRUE(status.starts_with(c.StatusStart)) << status;
        EXPECT_NE(status.find(c.StatusPart), std::string::npos) << status;
        if (c.StatusPart.empty() && c.Title.empty()) {
            EXPECT_EQ(status, c.StatusStart);
        }
        if (!c.Title.empty()) {
            // Seconds with one decimal at the end.
            EXPECT_TRUE(status.ends_with(" s") && status[status.size() - 4] == '.') << status;
        }
        auto img = readPNG(file);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->Width, 720u);
        EXPECT_EQ(img->Height, 560u);
        EXPECT_TRUE(showsStatus(*img, status)) << status << " is not drawn in " << file;
        if (c.Title.empty()) {
            for (uint32_t y = 130; y < img->Height; y++)
                for (uint32_t x = 0; x < img->Width; x++)
                    ASSERT_EQ(img->At(x, y), img->At(2, 2)) << "an empty article has ink at " << x << "," << y;
        } else {
            EXPECT_TRUE(findTitle(*img, c.Title)) << c.Title << " is not in the display face in " << file;
            EXPECT_FALSE(findText(*img, *theme_->Body, c.Title, glide::TextPrimary, leftMargin, 60, 200));
        }
        // A load that got no answer from a server fails the run, as curl's
        // would; any HTTP status is an answer.
        const int ended = web.Wait();
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == (c.Title.empty() ? 1 : 0)) << ended;
    }
}

// The compositor's control socket answers `command`; its output.
std::string control(const WebRun& web, const std::string& command) {
    auto out = host::compositor::Command(web.Control(), command);
    EXPECT_TRUE(out) << command << ": " << out.error().Message();
    return out ? *out : std::string();
}

struct WindowPlace {
    uint32_t ID = 0;
    int X = 0, Y = 0;
    uint64_t Frames = 0;
};

std::optional<WindowPlace> webWindow(const WebRun& web) {
    const std::string list = control(web, "windows");
    for (size_t start = 0; start < list.size();) {
        const size_t end = list.find('\n', start);
        const std::string line = list.substr(start, end - start);
        start = end == std::string::npos ? list.size() : end + 1;
        if (line.find("\"Web\"") == std::string::npos) continue;
        WindowPlace w;
        unsigned long long frames = 0;
        if (std::sscanf(line.c_str(), "%u", &w.ID) != 1) continue;
        if (std::sscanf(line.c_str() + line.find(" at="), " at=%d,%d", &w.X, &w.Y) != 2) continue;
        if (std::sscanf(line.c_str() + line.find(" frames="), " frames=%llu", &frames) != 1) continue;
        w.Frames = frames;
        return w;
    }
    return std::nullopt;
}

// Waits until the window draws no frame for a while (an animation ended).
void settle(const WebRun& web) {
    for (int i = 0; i < 100; i++) {
        auto w = webWindow(web);
        if (!w) return;
        if (!host::compositor::Command(web.Control(), fmt::format("wait {} {} 300", w->ID, w->Frames + 1))) return;
    }
}

// How far the article's rows of ink moved up from `before` to `after`: the
// smallest shift that lines every row up; nullopt when none does.
std::optional<int> scrolledBy(const Image& before, const Image& after, int top) {
    // The scroll bar at the right moves the other way: it is left out.
    const auto ink = [](const Image& img, int y) {
        size_t n = 0;
        for (uint32_t x = 0; x + leftMargin + 16 < img.Width; x++)
            n += channelDistance(img.At(x, uint32_t(y)), img.At(2, 2)) > 60;
        return n;
    };
    const int bottom = int(before.Height) - leftMargin;
    for (int shift = 0; shift < 300; shift++) {
        bool same = true, anyInk = false;
        for (int y = top; y + shift < bottom && same; y++) {
            const size_t a = ink(after, y), b = ink(before, y + shift);
            same = a == b;
            anyInk |= a > 0;
        }
        if (same && anyInk) return shift;
    }
    return std::nullopt;
}

// The wheel over the article scrolls it; a new address typed into the field
// and Enter load it, and its article starts at its top.
TEST_F(ZemWeb, WheelScrollsAndATypedAddressLoads) {
    const std::string first = png("first");
    WebRun web({"--network-answer", "allow", "--png", first, http2("page.html")});
    ASSERT_TRUE(web.NextSnapshot());
    ASSERT_FALSE(web.Control().empty());
    auto w = webWindow(web);
    ASSERT_TRUE(w);
    auto before = readPNG(first);
    ASSERT_TRUE(before);
    auto title = findTitle(*before, "Lighthouse Notes");
    ASSERT_TRUE(title);

    control(web, fmt::format("move {} {}", w->X + 300, w->Y + 400));
    control(web, "wheel 0 3");
    settle(web);
    const std::string wheeled = png("wheeled");
    control(web, fmt::format("snapshot {} {}", wheeled, w->ID));
    auto after = readPNG(wheeled);
    ASSERT_TRUE(after);
    const auto shift = scrolledBy(*before, *after, title->Y);
    ASSERT_TRUE(shift) << "the article in " << wheeled << " is not the one of " << first << " moved up";
    EXPECT_GT(*shift, 0);
    EXPECT_FALSE(findTitle(*after, "Lighthouse Notes"));

    // The field holds the first address: its last nine characters become
    // another page's name.
    control(web, fmt::format("click {} {}", w->X + 200, w->Y + leftMargin + 12));
    control(web, "key 77");  // End
    for (int i = 0; i < 9; i++) control(web, "key 42");  // Backspace
    const uint16_t next[] = {0x11, 0x08, 0x1b, 0x17, 0x37, 0x0b, 0x17, 0x10, 0x0f};  // n e x t . h t m l
    for (uint16_t code : next) control(web, fmt::format("key {}", code));
    const size_t shown = web.Statuses().size();
    control(web, "key 40");  // Enter
    ASSERT_TRUE(web.NextSnapshot());
    const auto& statuses = web.Statuses();
    ASSERT_GE(statuses.size(), shown + 2);
    EXPECT_EQ(statuses[shown], fmt::format("Loading {}\u2026", gatewayAddress));
    EXPECT_TRUE(statuses.back().starts_with(std::string(gatewayAddress) + " \u00b7 200 OK \u00b7 ")) << statuses.back();
    auto loaded = readPNG(first);
    ASSERT_TRUE(loaded);
    // Back at the top: the new title where the first one was.
    auto second = findTitle(*loaded, "Second Page");
    ASSERT_TRUE(second) << "no title in " << first;
    EXPECT_EQ(second->Y, title->Y);
}

// Where a display is there the compositor's screen is a real window, and
// the page is on it.
TEST_F(ZemWeb, ShowsThePageInARealWindow) {
    auto x = host::compositor::testing::Xvfb::Start(1280, 900);
    if (!x) GTEST_SKIP() << "no virtual display here: " << x.error().Message();
    const std::string file = png("displayed");
    WebRun web({"--network-answer", "allow", "--png", file, http2("page.html")}, (*x)->Display());
    // The PNG is written once the window has drawn no frame for a while:
    // by then the display shows its last one.
    ASSERT_TRUE(web.NextSnapshot());
    auto w = webWindow(web);
    ASSERT_TRUE(w);
    auto shot = (*x)->Screenshot();
    ASSERT_TRUE(shot) << shot.error().Message();
    Image screen{uint32_t(shot->Width), uint32_t(shot->Height), {}};
    for (uint32_t p : shot->Pix) screen.Rgba.insert(screen.Rgba.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), 0xff});
    EXPECT_TRUE(findText(screen, *theme_->Display, "Lighthouse Notes", glide::TextPrimary, w->X + leftMargin, w->Y + 60,
                         w->Y + 200, w->X + 8, w->Y + 8))
        << "the title is not on the display";
    if (const char* keep = std::getenv("ZEM_WEB_TEST_KEEP"); keep && *keep) {
        (void)host::compositor::WriteImage(*shot, fmt::format("{}/screen-{}.png", keep, ::getpid()));
    }
}

// Ctrl-C while the system boots stops it in order: the program ends with
// 130, its processes have ended and its scratch folder is gone.
TEST_F(ZemWeb, CtrlCWhileBootingStopsTheSystem) {
    WebRun web({"--network-answer", "allow", "--png", png("interrupted"), http2("page.html")});
    const std::string scratch = fmt::format("/tmp/zem-web-{}", web.Pid());
    // The first line comes before the system boots.
    ASSERT_TRUE(web.Line());
    const int status = web.Stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_FALSE(std::filesystem::exists(scratch));
    // No file service is left serving its scratch folder (the system
    // stops it after the network service).
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(cmdline.find(scratch + "/"), std::string::npos) << entry.path() << " is left running";
    }
}

}  // namespace
