// The stream task of a TCP socket: data from the peer goes to the client as
// data messages within the client's credit; the reader task takes the
// client's data, half close and credit.
#include <algorithm>
#include <array>
#include <vector>

#include "cmd/network/plain.h"
#include "cmd/network/sockets.h"
#include "platform/queue.h"
#include "platform/signal.h"
#include "platform/task.h"
#include "platform/wait.h"
#include "sdk/network/frames.h"
#include "sdk/zem/channel.h"

namespace network::service {
namespace {

// Credit messages a client may have queued before its reader waits.
constexpr size_t creditQueue = 64;

void sendError(zem::Channel ch, const platform::Error& err) {
    std::string text = plain(err);
    std::vector<uint8_t> msg;
    msg.reserve(1 + text.size());
    msg.push_back(FrameError);
    msg.insert(msg.end(), text.begin(), text.end());
    (void)zem::WriteMsgWait(ch, msg, {});  // a client that is gone needs no error
}

// Client to service, until the client closes its end (or a write to the peer
// fails, which ends the connection).
void readClient(zem::Channel ch, inet::TCPConn& conn, platform::Queue<uint32_t>& credit) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto got = zem::ReadMsgWait(ch, buf, {});
        if (!got) {
            // The connection is kept until what the client wrote last has
            // arrived, so that a service that ends next does not lose it.
            (void)conn.Close();
            (void)conn.WaitDelivered(platform::MonoNow() + deliveryTime);
            return;
        }
        std::span<const uint8_t> msg(buf.data(), got->Bytes);
        if (msg.empty()) continue;
        switch (msg[0]) {
        case FrameData: {
            auto w = conn.Write(msg.subspan(1));
            if (!w.Err) {
                sendError(ch, w.Err.error());
                conn.Abort();
                return;
            }
            break;
        }
        case FrameEOF:
            (void)conn.CloseWrite();
            break;
        case FrameCredit:
            // A closed queue means the stream task has ended: credit no
            // longer matters.
            if (auto count = CreditCount(msg)) credit.Push(*count);
            break;
        default:
            break;  // unknown tags are ignored
        }
    }
}

void takeCredit(platform::Queue<uint32_t>& credit, int64_t& window) {
    while (auto c = credit.TryPop()) window += *c;
}

}  // namespace

void stream(zem::OwnedHandle ch, std::shared_ptr<inet::TCPConn> conn) {
    platform::Queue<uint32_t> credit(creditQueue);
    platform::Signal gone;
    platform::Task reader([&] {
        readClient(ch.Get(), *conn, credit);
        gone.Fire();
    });

    std::vector<uint8_t> msg(1 + MaxFrame);
    msg[0] = FrameData;
    int64_t window = FlowWindow;
    for (;;) {
        if (window > 0) {
            size_t want = size_t(std::min<int64_t>(window, MaxFrame));
            auto n = conn->Read(std::span(msg).subspan(1, want));
            if (n && *n > 0) {
                if (!zem::WriteMsgWait(ch.Get(), std::span(msg).first(1 + *n), {})) {
                    conn->Abort();
                    break;
                }
                window -= int64_t(*n);
            } else if (!n && n.error().Is(platform::ErrEOF)) {
                const uint8_t eof = FrameEOF;
                (void)zem::WriteMsgWait(ch.Get(), std::span(&eof, 1), {});
                break;
            } else if (!n) {
                sendError(ch.Get(), n.error());
                break;
            }
        }
        takeCredit(credit, window);
        if (window <= 0) {
            // The reader's end means the client closed its end: nothing
            // can reach it any more.
            if (platform::WaitAny({gone, credit}) == 0) break;
            takeCredit(credit, window);
        }
    }
    // The reader shares the channel end: it ends when the client closes its
    // end (or at once if it has), and only then is the end closed. Closing
    // the queue frees a reader waiting to queue credit.
    credit.Close();
    reader.Join();
}

}  // namespace network::service
