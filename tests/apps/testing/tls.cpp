/*
 * Has Python load the serve script as a module and call its make_certificates on the repository's
 * tls folder, waiting up to 60 seconds.
 */
#include "tests/apps/testing/tls.h"

#include <fmt/format.h>

#include "tests/interop/piped_process.h"

namespace apps::testing {

using namespace std::chrono_literals;

platform::Status MakeServerCertificate(const std::filesystem::path& repository) {
    // The module is named "serve", not "__main__". Under -c, sys.argv[0] is "-c", so the script is
    // argv[1] and the folder argv[2].
    const std::string program =
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('serve', sys.argv[1])\n"
        "serve = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(serve)\n"
        "serve.make_certificates(sys.argv[2])\n";
    auto p = TRY(interop::PipedProcess::Start({"python3", "-c", program, SERVE_SCRIPT, (repository / "tls").string()}));
    const int status = TRY(p->Finish(interop::In(60s)));
    if (status != 0) {
        return platform::Fail(platform::Error::New(fmt::format("making the repository's certificates: {}", p->Err())));
    }
    return platform::Ok();
}

}  // namespace apps::testing
