// A Linux network namespace that a test makes and removes, as a peer host for
// the stack: the TAP interface moves into it and Linux's own tools run there.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"

namespace host::testing {

// Runs a shell command; returns its exit status (127 when it could not start)
// and its standard output.
struct CommandResult {
    int Status = 127;
    std::string Output;
};
CommandResult Run(const std::string& command);

class Netns {
public:
    // Makes a namespace with a unique name; fails with a reason a test can
    // print when namespaces are not available here.
    static platform::Result<std::unique_ptr<Netns>> Make(const std::string& prefix);
    ~Netns();  // removes the namespace and everything in it

    const std::string& Name() const { return name_; }
    // Runs a command inside the namespace.
    CommandResult Exec(const std::string& command) const;
    // Moves the interface `ifname` into the namespace, gives it `cidr` and brings it up.
    platform::Status Adopt(const std::string& ifname, const std::string& cidr) const;

private:
    explicit Netns(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace host::testing
