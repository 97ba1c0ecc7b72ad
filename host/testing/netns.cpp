/*
 * Drives Linux network namespaces by running ip commands through the shell. Make creates a
 * namespace and hands back the object that owns it, Exec and Adopt reach it by its name, and the
 * destructor deletes it. The name is the only state kept, so success is judged from the exit
 * status and output that Run gathers.
 */
#include "host/testing/netns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace host::testing {

CommandResult Run(const std::string& command) {
    CommandResult result;
    FILE* out = ::popen((command + " 2>&1").c_str(), "r");
    if (!out) return result;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) result.Output.append(buf, n);
    int status = ::pclose(out);
    // An exit code of 2 comes back as 2; a shell ended by a signal gives 128, so it cannot pass
    // for success.
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return result;
}

platform::Result<std::unique_ptr<Netns>> Netns::Make(const std::string& prefix) {
    if (::geteuid() != 0) return platform::Fail(platform::Error::New("network namespaces need root"));
    std::string name = fmt::format("{}{}", prefix, ::getpid());
    Run(fmt::format("ip netns del {}", name));  // left over from a killed run
    auto made = Run(fmt::format("ip netns add {}", name));
    if (made.Status != 0)
        return platform::Fail(platform::Error::New(fmt::format("ip netns add: {}", made.Output)));
    std::unique_ptr<Netns> ns(new Netns(name));
    ns->Exec("ip link set lo up");
    return ns;
}

Netns::~Netns() { Run(fmt::format("ip netns del {}", name_)); }

CommandResult Netns::Exec(const std::string& command) const {
    return Run(fmt::format("ip netns exec {} {}", name_, command));
}

platform::Status Netns::Adopt(const std::string& ifname, const std::string& cidr) const {
    // The move comes first because it drops the interface's addresses; afterwards the interface is
    // visible only inside, hence ip -n.
    for (const auto& cmd : {fmt::format("ip link set {} netns {}", ifname, name_),
                            fmt::format("ip -n {} addr add {} dev {}", name_, cidr, ifname),
                            fmt::format("ip -n {} link set {} up", name_, ifname)}) {
        auto r = Run(cmd);
        if (r.Status != 0) return platform::Fail(platform::Error::New(fmt::format("{}: {}", cmd, r.Output)));
    }
    return platform::Ok();
}

}  // namespace host::testing
