// A temporary folder for tests, removed with everything in it.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace host::files::testing {

// When mkdtemp fails, path_ stays empty and the destructor removes nothing. Copying is deleted
// because two owners would remove the same folder.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp rewrites the X's in place, so tmpl then holds
        // the folder's real name.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zem-files-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        // The walk goes depth first because remove needs an empty folder, and FTW_PHYS keeps it
        // from following symbolic links.
        if (path_.empty()) return;
        ::nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace host::files::testing
