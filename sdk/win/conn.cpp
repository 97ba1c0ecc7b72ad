/*
 * Runs the app's end of the window protocol: callers send requests from their own threads while
 * one reader thread receives the answers and events. NewWindowAccent puts a window in pending_ and
 * sends its Create; the reader takes the next pending window for a Created, lists it in windows_
 * and wakes the caller through the window's ready_ queue. Later events are looked up by window
 * number and queued on that window. When reading fails, ended() closes the queues so that no
 * caller stays blocked.
 */
#include "sdk/win/conn.h"

#include <array>

#include "sdk/win/window.h"
#include "sdk/zem/channel.h"

namespace win {

const platform::Error ErrNoConnection = platform::Error::New("win: no compositor connection");
const platform::Error ErrCreatedWithoutBuffer = platform::Error::New("win: created without a buffer");
const platform::Error ErrConfigureOutsideBuffer = platform::Error::New("win: configure outside the buffer");
const platform::Error ErrNewBufferWithoutHandle = platform::Error::New("win: new buffer without a handle");
const platform::Error ErrBadBuffer = platform::Error::New("win: bad buffer");
const platform::Error ErrConnectionEnded = platform::Error::New("win: compositor connection ended");

namespace detail {

platform::Status Link::Send(const Message& m) {
    std::vector<uint8_t> bytes = Marshal(m);
    // Held across both the check and the write, so Close cannot release the handle between them.
    std::lock_guard lock(mu_);
    if (!ch_) return platform::Fail(ErrConnectionEnded);
    return zem::Write(ch_.Get(), bytes);
}

void Link::Close() {
    std::lock_guard lock(mu_);
    ch_.Reset();
}

}  // namespace detail

platform::Result<std::unique_ptr<Conn>> Conn::Connect() {
    auto handles = zem::StartupHandles();
    if (handles.empty()) return platform::Fail(ErrNoConnection);
    return std::make_unique<Conn>(zem::OwnedHandle(handles[0]));
}

Conn::Conn(zem::OwnedHandle ch) : link_(std::make_shared<detail::Link>(std::move(ch))) {
    // Started in the constructor's body, when the queues, mutexes and map that read() uses already
    // exist.
    reader_ = std::thread([this] { read(); });
}

Conn::~Conn() {
    // Closing the channel ends the reader's wait on it.
    link_->Close();
    // The reader uses this object's members, so it must finish before they are destroyed;
    // destroying a joinable std::thread would also terminate the process.
    reader_.join();
}

platform::Result<std::shared_ptr<Window>> Conn::NewWindowAccent(std::string title, uint32_t width, uint32_t height,
                                                                glide::Colour accent) {
    auto w = std::make_shared<Window>(link_);
    {
        std::lock_guard lock(createMu_);
        // Queued before the send: the answer may arrive at once, and created() drops a Created
        // that finds no pending window.
        if (!pending_.Push(w)) return platform::Fail(ErrConnectionEnded);
        // The mask clears the alpha byte: 0xff102030 goes out as 0x102030.
        TRY(link_->Send(Create{width, height, accent.ARGB() & 0x00ffffff, std::move(title)}));
    }
    // Waits without createMu_, so other threads can send their own Creates meanwhile.
    auto answer = w->ready_.Pop();
    if (!answer) return platform::Fail(ErrConnectionEnded);
    TRY(std::move(*answer));
    return w;
}

platform::Status Conn::OpenLink(std::string link) {
    // An Opened does not say which link it answers, so the lock is held until the answer is in.
    std::lock_guard lock(openMu_);
    TRY(link_->Send(Open{std::move(link)}));
    auto answer = opened_.Pop();
    if (!answer) return platform::Fail(ErrConnectionEnded);
    if (!answer->Error.empty()) return platform::Fail(platform::Error::New(answer->Error));
    return platform::Ok();
}

void Conn::read() {
    std::array<uint8_t, maxMessage> buf;
    for (;;) {
        std::array<zem::Handle, maxHandles> hs{};
        auto got = zem::ReadMsgWait(link_->Channel(), buf, hs);
        if (!got) {
            // A message too large was dropped by the kernel; the channel
            // itself is still good.
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            break;
        }
        std::vector<zem::OwnedHandle> handles;
        // Owned before the bytes are parsed, so every later way out closes them.
        for (size_t i = 0; i < got->Handles; i++) handles.emplace_back(hs[i]);
        auto m = Unmarshal(std::span<const uint8_t>(buf.data(), got->Bytes));
        if (!m) continue;  // dropped, with any handles that came along
        dispatch(std::move(*m), std::move(handles));
    }
    ended();
}

void Conn::dispatch(Message m, std::vector<zem::OwnedHandle> handles) {
    if (auto* o = std::get_if<Opened>(&m)) {
        opened_.Push(std::move(*o));
        return;
    }
    if (auto* c = std::get_if<Created>(&m)) {
        created(*c, std::move(handles));
        return;
    }
    std::shared_ptr<Window> w;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(WindowOf(m));
        if (it == windows_.end()) return;  // not a live window
        // The copied pointer keeps the window alive once mu_ is released, even if ended() clears
        // the map.
        w = it->second;
    }
    if (auto* c = std::get_if<Configure>(&m)) {
        // Applied before the event is queued, so an app that pops a Configure finds the window
        // already updated; a refused one never reaches the app.
        if (!w->configure(*c, std::move(handles))) return;
    }
    (void)w->events_.TryPush(std::move(m));  // a full queue drops the event
}

void Conn::created(const Created& c, std::vector<zem::OwnedHandle> handles) {
    auto w = pending_.TryPop();
    if (!w) return;  // nobody asked: the buffer's handle closes here
    auto attached = (*w)->attach(c, std::move(handles));
    // Tested before the result is moved into ready_; a window whose attach failed is never listed
    // and gets no events.
    if (attached) {
        std::lock_guard lock(mu_);
        windows_[(*w)->id_] = *w;
    }
    (*w)->ready_.TryPush(std::move(attached));
}

void Conn::ended() {
    {
        std::lock_guard lock(mu_);
        for (auto& [id, w] : windows_) w->events_.Close();
        windows_.clear();
    }
    // Windows still waiting for their Created get an error; Close first, so
    // that none is queued after the last one is answered.
    pending_.Close();
    while (auto w = pending_.TryPop()) (*w)->ready_.TryPush(platform::Fail(ErrConnectionEnded));
    // Wakes an OpenLink waiting in Pop, which then returns ErrConnectionEnded.
    opened_.Close();
}

}  // namespace win
