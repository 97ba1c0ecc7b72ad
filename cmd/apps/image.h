// The apps that come with the system image: taken in from the "packages"
// channel at every start, and followed by the registry (installed when new
// or changed, removed once they leave the image).
#pragma once

#include <vector>

#include "cmd/apps/service.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"
#include "update/package.h"

namespace apps {

// Reads the packages queued on `channel` (taken over, closed at the end)
// without waiting, in the order received. Messages that are not a package
// record with one memory object are skipped silently; packages that do not
// unpack are logged.
std::vector<update::AppFiles> readPackages(zem::OwnedHandle channel);

// Installs each app of the image (unless in place already) and removes the
// bundled apps the image no longer has.
void followImage(Service& s, const std::vector<update::AppFiles>& image);

// Installs one app of the image unless it is in place already, or the
// person installed the repository's version of it.
platform::Status installBundled(Service& s, const update::AppFiles& a);

}  // namespace apps
