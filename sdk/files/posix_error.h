// POSIX error numbers as error values.
//
// The file layer reports every failure as the POSIX error number the usual
// file functions would give (ENOENT for a missing file, EACCES for a refusal,
// EIO for a broken connection to the file service). Errno(n) is a coded error
// of one domain: two errors with the same number are the same error wherever
// they were made, and a wrapped one is still recognised:
//
//   if (err.Is(files::Errno(ENOENT))) ...   // or files::IsNotExist(err)
#pragma once

#include <optional>

#include "platform/error.h"

namespace files {

// The error for POSIX error number `number` (its text is the usual
// description in lower case, "no such file or directory").
platform::Error Errno(int number);

// The POSIX error number of err, or of the POSIX error it wraps.
std::optional<int> ErrnoOf(const platform::Error& err);

// Whether err is, or wraps, ENOENT: nothing is stored under that path.
bool IsNotExist(const platform::Error& err);

// Whether err is, or wraps, EEXIST.
bool IsExist(const platform::Error& err);

}  // namespace files
