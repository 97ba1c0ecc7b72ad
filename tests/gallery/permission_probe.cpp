// zem-permission-probe PERMISSION REASON: asks for one permission through
// the app frame, as an app inside the system does. Exit 0 granted, 1
// refused, 2 any other error (its text on standard error).
#include <cstdio>

#include <fmt/format.h>

#include "sdk/app/app.h"
#include "sdk/permission/permission.h"

int main() {
    const auto& args = app::Args();
    if (args.size() != 2) {
        fmt::print(stderr, "usage: zem-permission-probe PERMISSION REASON\n");
        return 2;
    }
    auto st = app::Request(args[0], args[1]);
    if (st) return 0;
    fmt::print(stderr, "{}\n", st.error());
    return st.error().Is(permission::ErrDenied()) ? 1 : 2;
}
