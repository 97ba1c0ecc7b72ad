// Where the test child program is, and a small helper to start it.
#pragma once

#include <string>
#include <vector>

#include "host/spawn/spawn.h"

namespace host::spawn::testing {

// The path of zem_test_child, built beside the tests.
inline std::string TestChildPath() { return ZEM_TEST_CHILD; }

// A Program that runs the test child with these arguments.
inline Program TestChild(std::vector<std::string> argv) {
    Program p;
    p.Path = TestChildPath();
    p.Argv = std::move(argv);
    return p;
}

}  // namespace host::spawn::testing
