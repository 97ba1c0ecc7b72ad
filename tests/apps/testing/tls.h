// The repository's TLS files as `zem repo serve` makes them: a local
// authority (DIR/tls/ca.pem) and a server certificate for 127.0.0.1,
// localhost and 10.0.2.2, made when missing.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace apps::testing {

platform::Status MakeServerCertificate(const std::filesystem::path& repository);

// The authority a client trusts to reach the repository's servers.
inline std::filesystem::path AuthorityOf(const std::filesystem::path& repository) {
    return repository / "tls" / "ca.pem";
}

}  // namespace apps::testing
