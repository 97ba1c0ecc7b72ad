// The app's side of the compositor connection: one channel, one reading task
// that hands each event to its window, and the windows waiting for their
// Created.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "glide/colour.h"
#include "platform/queue.h"
#include "platform/result.h"
#include "sdk/win/message.h"
#include "sdk/zem/handle.h"

namespace win {

class Window;

extern const platform::Error ErrNoConnection;            // "win: no compositor connection"
extern const platform::Error ErrCreatedWithoutBuffer;    // "win: created without a buffer"
extern const platform::Error ErrConfigureOutsideBuffer;  // "win: configure outside the buffer"
extern const platform::Error ErrNewBufferWithoutHandle;  // "win: new buffer without a handle"
extern const platform::Error ErrBadBuffer;               // "win: bad buffer" (wrapped with the geometry)
// A window still waiting for its Created, or an Open for its Opened, when
// the connection ended: "win: compositor connection ended".
extern const platform::Error ErrConnectionEnded;

namespace detail {

// The sending half of the channel, shared by the connection and its windows
// so that a window never writes to a channel number that was closed (and
// perhaps reused). Sends never wait: a channel the compositor does not
// drain gives the kernel's ErrShouldWait.
class Link {
public:
    explicit Link(zem::OwnedHandle ch) : number_(ch.Get()), ch_(std::move(ch)) {}
    // The channel's number, for the reading task: closing the channel ends
    // its wait.
    zem::Channel Channel() const { return number_; }
    platform::Status Send(const Message& m);
    // Closes the channel; later sends fail with ErrConnectionEnded.
    void Close();

private:
    const zem::Channel number_;
    std::mutex mu_;
    zem::OwnedHandle ch_;  // guarded by mu_ (closed under it)
};

}  // namespace detail

class Conn {
public:
    // The connection over the process's first start-up handle.
    static platform::Result<std::unique_ptr<Conn>> Connect();
    // The connection over `ch`; starts the reading task.
    explicit Conn(zem::OwnedHandle ch);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // Closes the channel and ends the reading task; the windows' event
    // queues close.
    ~Conn();

    // Asks for a window of width x height pixels and waits for the answer.
    platform::Result<std::shared_ptr<Window>> NewWindowAccent(std::string title, uint32_t width, uint32_t height,
                                                              glide::Colour accent);

    // Asks the compositor to open a link and waits for its answer: no error,
    // the compositor's error text, or ErrConnectionEnded.
    platform::Status OpenLink(std::string link);

private:
    void read();
    void dispatch(Message m, std::vector<zem::OwnedHandle> handles);
    void created(const Created& c, std::vector<zem::OwnedHandle> handles);
    void ended();

    std::shared_ptr<detail::Link> link_;
    platform::Queue<Opened> opened_{1};
    std::mutex openMu_;    // one Open waits for its answer at a time
    std::mutex createMu_;  // keeps the pending order the order of Creates sent
    platform::Queue<std::shared_ptr<Window>> pending_{16};
    std::mutex mu_;
    std::unordered_map<uint32_t, std::shared_ptr<Window>> windows_;  // guarded by mu_
    std::thread reader_;
};

}  // namespace win
