/*
 * Turns a short Pread without an error into platform::ErrEOF, keeping its count.
 */
#include "sdk/files/file_system.h"

namespace files {

Transfer File::ReadAt(std::span<uint8_t> buf, int64_t offset) {
    Transfer t = Pread(buf, offset);
    if (t.Err && t.Bytes < buf.size()) t.Err = platform::Fail(platform::ErrEOF);
    return t;
}

}  // namespace files
