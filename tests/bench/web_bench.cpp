// Prints how fast the web reader works beside real peers, in one run:
// - `read` throughput on a 1 MiB and an 8 MiB page beside an HTML5 parser's
//   (gumbo) parse of the same bytes and beside `w3m -dump` of the same file;
// - address to first frame with the article, for a 100 KiB and a 1 MiB page
//   served over HTTP on loopback: from `load` to the `Present` of the first
//   frame drawn after the article received the page, with the window on the
//   in-process compositor, beside `w3m -dump` of the same URL.
// The pages are Debian's own HTML documentation (every HTML file under
// /usr/share/doc, in path order) joined and repeated to the size.
// Every figure is given as the range over several runs; ratios are of the
// medians. Our first frames and w3m's runs take turns, so that a change in
// the machine's load during the run falls on both alike.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>

#include "cmd/web/article.h"
#include "cmd/web/loader.h"
#include "cmd/web/reader.h"
#include "glide/ui/button.h"
#include "glide/ui/field.h"
#include "glide/ui/root.h"
#include "glide/ui/scroll.h"
#include "glide/ui/stack.h"
#include "glide/ui/state.h"
#include "glide/ui/text.h"
#include "glide/ui/theme.h"
#include "host/compositor/window_server.h"
#include "host/testing/netns.h"
#include "platform/http/client.h"
#include "platform/http/testing/http_server.h"
#include "platform/http/testing/loopback_hooks.h"
#include "sdk/app/loop.h"
#include "sdk/win/conn.h"
#include "sdk/win/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Timings of several runs of one thing.
struct Runs {
    std::vector<double> S;
    double min() const { return *std::min_element(S.begin(), S.end()); }
    double max() const { return *std::max_element(S.begin(), S.end()); }
    double Median() const {
        std::vector<double> t = S;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }
};

Runs timeRuns(int n, const std::function<void()>& f) {
    Runs r;
    for (int i = 0; i < n; i++) {
        const auto start = Clock::now();
        f();
        r.S.push_back(seconds(Clock::now() - start));
    }
    return r;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Debian's HTML documentation joined, repeated and cut to `size` bytes;
// empty when there is none.
std::string documentation(size_t size) {
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".html") paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    std::string all;
    for (const auto& p : paths) all += readFile(p);
    if (all.empty()) return {};
    std::string page;
    while (page.size() < size) page += all.substr(0, size - page.size());
    return page;
}

struct TempFile {
    std::filesystem::path Path;
    TempFile(const std::string& name, const std::string& data)
        : Path(std::filesystem::temp_directory_path() / fmt::format("zem-web-bench-{}-{}", getpid(), name)) {
        std::ofstream(Path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
    ~TempFile() { std::filesystem::remove(Path); }
};

void rangeLine(std::string_view what, const Runs& ours, std::string_view peer, const Runs& theirs,
               std::string_view unit, const std::function<double(double)>& figure) {
    const auto range = [&](const Runs& r) {
        const double a = figure(r.min()), b = figure(r.max());
        return fmt::format("{:>7.1f} - {:>7.1f} (median {:>7.1f})", std::min(a, b), std::max(a, b), figure(r.Median()));
    };
    fmt::print("{:<24} ours {} {:<6} {:<6} {} {:<6} ratio {:.2f}\n", what, range(ours), unit, peer, range(theirs),
               unit, figure(ours.Median()) / figure(theirs.Median()));
}

void throughput(const std::string& label, const std::string& page) {
    const double mib = double(page.size()) / (1 << 20);
    const auto rate = [mib](double s) { return mib / s; };
    // Our reader and gumbo share the process's heap: taking turns, each would
    // run on the heap the other's last parse left behind (gumbo frees a tree
    // of millions of nodes). Each runs its turns in a row instead.
    const Runs ours = timeRuns(7, [&] { (void)web::read(page); });
    const Runs gumbo = timeRuns(7, [&] {
        GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
        gumbo_destroy_output(&kGumboDefaultOptions, out);
    });
    TempFile file(label + ".html", page);
    const std::string command = fmt::format("w3m -dump -T text/html '{}' > /dev/null 2>&1", file.Path.string());
    const Runs w3m = timeRuns(3, [&] { (void)host::testing::Run(command); });
    rangeLine("read " + label, ours, "gumbo", gumbo, "MiB/s", rate);
    rangeLine("read " + label, ours, "w3m", w3m, "MiB/s", rate);
}

// The reader's window on an in-process compositor, laid out as the web
// program lays it out; tells when the first frame drawn after a page
// reached the article is presented.
class Window {
public:
    Window() : server_({.Width = 800, .Height = 640, .Print = false}) {}

    platform::Status Open() {
        conn_ = std::make_unique<win::Conn>(TRY(server_.NewClient("web")));
        window_ = TRY(conn_->NewWindowAccent("Web", 720, 560, glide::Colour(0xff5b8cf6)));
        auto theme = TRY(ui::NewTheme(float(window_->Scale())));
        auto field = ui::TextField(address_, "Address");
        auto go = ui::Button("Go", [] {})->Primary();
        auto statusLine = ui::TextFunc([this] { return status_->Get(); })->Secondary();
        auto content = ui::Column({ui::Row({ui::Expand(field), go})->Gap(12), statusLine,
                                   ui::Expand(ui::Scroll(article_))})
                           ->Padding(24)
                           ->Gap(12)
                           ->Align(ui::Align::Stretch);
        root_ = ui::NewRoot(theme, content);
        frame_ = std::make_unique<MarkingFrame>(*this);
        loop_ = std::make_unique<app::Loop>(*frame_, *root_, nullptr);
        runner_ = std::thread([this] { app::RunLoop(*loop_, window_->Events()); });
        return platform::Ok();
    }

    ~Window() {
        conn_.reset();  // ends the window's events, and with them the loop
        if (runner_.joinable()) runner_.join();
        window_.reset();
    }

    web::LoadViews Views() {
        return {.SetAddress = [this](std::string s) { address_->Set(std::move(s)); },
                .SetStatus = [this](std::string s) { status_->Set(std::move(s)); },
                .SetDocument =
                    [this](web::Document d) {
                        // Under the lock, so no frame starts between the two.
                        std::lock_guard lock(mu_);
                        article_->set(std::move(d));
                        documentSet_ = true;
                    }};
    }

    bool DocumentSet() {
        std::lock_guard lock(mu_);
        return documentSet_;
    }
    std::string Status() const { return status_->Get(); }

    // The next article frame's presentation: wait on it, then load.
    std::future<Clock::time_point> NextArticleFrame() {
        std::lock_guard lock(mu_);
        documentSet_ = false;
        articleFrame_ = false;
        presented_ = std::promise<Clock::time_point>();
        waiting_ = true;
        return presented_.get_future();
    }

private:
    class MarkingFrame final : public app::Frame {
    public:
        explicit MarkingFrame(Window& w) : w_(w) {}
        glide::Surface Surface() override {
            {
                std::lock_guard lock(w_.mu_);
                // Drawn from here on: the article holds the page when it was set before.
                w_.articleFrame_ = w_.documentSet_;
            }
            return w_.window_->Surface();
        }
        double Scale() const override { return w_.window_->Scale(); }
        platform::Status Present(glide::Rect r) override {
            auto st = w_.window_->Present(r);
            std::lock_guard lock(w_.mu_);
            if (w_.waiting_ && w_.articleFrame_) {
                w_.waiting_ = false;
                w_.presented_.set_value(Clock::now());
            }
            return st;
        }
        platform::Status SetCursor(uint32_t shape) override { return w_.window_->SetCursor(shape); }

    private:
        Window& w_;
    };

    host::compositor::WindowServer server_;
    std::unique_ptr<win::Conn> conn_;
    std::shared_ptr<win::Window> window_;
    std::shared_ptr<ui::State> address_ = ui::NewState(std::string());
    std::shared_ptr<ui::State> status_ = ui::NewState(std::string());
    std::shared_ptr<web::Article> article_ = std::make_shared<web::Article>();
    std::unique_ptr<ui::Root> root_;
    std::unique_ptr<MarkingFrame> frame_;
    std::unique_ptr<app::Loop> loop_;
    std::thread runner_;

    std::mutex mu_;  // guards what follows
    bool documentSet_ = false;
    bool articleFrame_ = false;
    bool waiting_ = false;
    std::promise<Clock::time_point> presented_;
};

// Where the 1 MiB page's first frame goes once fetched: reducing the page,
// laying the article out at the window's width, and drawing its top.
platform::Status phases(const std::string& page) {
    auto theme = TRY(ui::NewTheme(1));
    ui::Context cx{theme, nullptr};
    // The article's room in the 720 x 560 window: its width less the padding,
    // and about the height left below the address row and the status line.
    const ui::Size avail{672, 1048576};
    const std::ptrdiff_t visible = 420;
    const Runs reading = timeRuns(7, [&] { (void)web::read(page); });
    const web::Document document = web::read(page);
    web::Article article;
    const Runs layout = timeRuns(7, [&] {
        article.set(document);  // a new document is laid out again
        article.Measure(cx, avail);
    });
    std::vector<uint32_t> px(size_t(avail.W * visible));
    auto surface =
        TRY(glide::SurfaceOver({reinterpret_cast<uint8_t*>(px.data()), px.size() * 4}, avail.W, visible, avail.W));
    article.Place(cx, {0, 0, avail.W, avail.H});
    const Runs drawing = timeRuns(7, [&] { article.Draw(cx, surface); });
    const auto ms = [](const Runs& r) { return fmt::format("{:.1f} - {:.1f} ms", r.min() * 1000, r.max() * 1000); };
    fmt::print("1 MiB page, phases: read {}; lay out {}; draw the top {}\n", ms(reading), ms(layout), ms(drawing));
    return platform::Ok();
}

platform::Status firstFrames(const std::string& page100k, const std::string& page1m) {
    auto server = TRY(platform::http::testing::Server::Start("127.0.0.1"));
    const auto serve = [&server](const std::string& path, const std::string& body) {
        server->Handle(path, [&body](const platform::http::testing::ServedRequest&, int conn, const platform::Signal&) {
            platform::http::testing::Server::Respond(conn, "200 OK", {{"Content-Type", "text/html; charset=utf-8"}},
                                                     body);
        });
    };
    serve("/100k.html", page100k);
    serve("/1m.html", page1m);

    // The process's HTTP client as the web program has it, its streams
    // opened on the host's own TCP (the booted system's go through the
    // network service instead).
    platform::http::testing::LoopbackHooks hooks({{"pages.test", {platform::http::IPv4{{127, 0, 0, 1}}}}});
    auto client = TRY(platform::http::Client::New(
        {.TimeLimit = web::fetchTimeLimit, .UserAgent = std::string(web::defaultUserAgent), .Hooks = hooks.Get()}));
    Window window;
    TRY(window.Open());
    web::Loader loader(*client, [](std::string_view) { return platform::Ok(); }, window.Views());

    for (const auto& [label, path] : {std::pair{"100 KiB", "/100k.html"}, std::pair{"1 MiB", "/1m.html"}}) {
        const std::string url = fmt::format("http://pages.test:{}{}", server->Port(), path);
        const std::string command = fmt::format(
            "env -u http_proxy -u HTTP_PROXY w3m -dump 'http://127.0.0.1:{}{}' > /dev/null 2>&1", server->Port(), path);
        Runs ours, w3m;
        for (int i = 0; i < 7; i++) {
            auto presented = window.NextArticleFrame();
            const auto start = Clock::now();
            loader.load(url);
            loader.WaitIdle();
            if (!window.DocumentSet()) return platform::Fail(platform::Error::New(window.Status()));
            ours.S.push_back(seconds(presented.get() - start));
            w3m.S.push_back(timeRuns(1, [&] { (void)host::testing::Run(command); }).S[0]);
        }
        rangeLine(fmt::format("first frame, {}", label), ours, "w3m", w3m, "ms",
                  [](double s) { return s * 1000; });
    }
    return platform::Ok();
}

}  // namespace

// With the argument "phases", only where the first frame goes (for a
// profiler, which counts instructions without the peers' runs).
int main(int argc, char** argv) {
    const bool phasesOnly = argc > 1 && std::string_view(argv[1]) == "phases";
    const std::string page8m = documentation(8 << 20);
    if (page8m.empty()) {
        fmt::print("web_bench: no HTML files under /usr/share/doc to measure with\n");
        return 0;
    }
    const std::string page1m = page8m.substr(0, 1 << 20);
    const std::string page100k = page8m.substr(0, 100 << 10);
    if (phasesOnly) {
        if (auto st = phases(page1m); !st) {
            fmt::print(stderr, "web_bench: {}\n", st.error().Message());
            return 1;
        }
        return 0;
    }
    if (host::testing::Run("command -v w3m").Status != 0) {
        fmt::print("web_bench: w3m is not installed (./zem test installs it)\n");
        return 1;
    }
    fmt::print("figures: low - high (and the median) over several runs; ratio: ours / peer, of the medians\n");
    throughput("1 MiB", page1m);
    throughput("8 MiB", page8m);
    if (auto st = phases(page1m); !st) {
        fmt::print(stderr, "web_bench: {}\n", st.error().Message());
        return 1;
    }
    if (auto st = firstFrames(page100k, page1m); !st) {
        fmt::print(stderr, "web_bench: {}\n", st.error().Message());
        return 1;
    }
}
