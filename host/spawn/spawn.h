// Starting a Linux program as a Zem process.
//
// The child gets exactly the start-up handles it is given, in order, as
// descriptors 3, 4, 5 ... (listed for zem::StartupHandles in the environment);
// every other descriptor above standard I/O is closed. Network devices among
// them keep their hardware address, MTU and kind. For apps and the
// application service a start-up message can be given: spawn creates the
// start-up channel, queues the message on it with its named handles attached,
// and places the channel at position 2, all before the program runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::spawn {

extern const platform::Error ErrNoProgram;        // "spawn: no program given"
extern const platform::Error ErrMessageLayout;    // "spawn: a start-up message needs exactly handles 0 and 1"
extern const platform::Error ErrMessageTooLarge;  // "spawn: start-up message too large"
extern const platform::Error ErrStart;            // "spawn: cannot start program"
extern const platform::Error ErrTimedOut;         // "spawn: timed out"
extern const platform::Error ErrBadHandle;        // "spawn: not an open handle"

// The start-up message. The names and the attached handles are independent
// lists (the i-th name names the i-th handle); both are written as given.
struct StartupMessage {
    std::vector<std::string> Args;
    std::vector<std::string> Names;
    std::vector<zem::OwnedHandle> Attached;
};

struct Program {
    // The executable: a file, or a memory object holding one (taken over).
    std::string Path;
    zem::OwnedHandle Executable;
    // The Linux command line after argv[0]; argv[0] is the path (or "zem").
    std::vector<std::string> Argv;
    // Start-up handles by position; taken over (the child's now).
    std::vector<zem::OwnedHandle> Handles;
    // Queued on a new channel at position 2; needs exactly two handles above.
    std::optional<StartupMessage> Message;
    // Extra environment entries ("NAME=value") beside this process's own.
    std::vector<std::string> Env;
    // Where the program's standard output and error go: descriptors of the
    // caller's (not taken over); -1 leaves this process's own.
    int StdoutFd = -1;
    int StderrFd = -1;
};

// A started process. Destroying it kills and reaps the process if it still
// runs, so no child outlives its owner by accident.
class Process {
public:
    Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t Pid() const { return pid_; }

    // Waits for the process to end and returns its exit status, or 128 plus
    // the number of the signal that ended it. Without a limit it waits as
    // long as it takes; past the limit it fails with ErrTimedOut.
    platform::Result<int> Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Sends a signal (SIGKILL unless told) unless the process was reaped.
    platform::Status Kill(int signal = 9);

private:
    void release();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// Starts the program; every handle given is taken over, on failure too.
platform::Result<Process> Spawn(Program program);

}  // namespace host::spawn
