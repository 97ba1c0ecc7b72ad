// The fixed errors of the repository client. Callers wrap them with context
// and test for them with Is.
#pragma once

#include "platform/error.h"

namespace update {

extern const platform::Error ErrNotFound;   // "update: not in the repository"
extern const platform::Error ErrSignature;  // "update: not signed by enough of the role's keys"
extern const platform::Error ErrExpired;    // "update: metadata has expired"
extern const platform::Error ErrRollback;   // "update: metadata older than what was seen before"
extern const platform::Error ErrMismatch;   // "update: metadata doesn't match what the snapshot or timestamp says"
extern const platform::Error ErrLength;     // "update: a file is longer than the metadata says"
extern const platform::Error ErrHash;       // "update: a file's hash doesn't match the metadata"
extern const platform::Error ErrPackage;    // "update: not an app package"

}  // namespace update
