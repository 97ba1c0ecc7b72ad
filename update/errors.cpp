/*
 * Defines the shared error values once, so that Is can recognise them however callers wrap them.
 * The texts matter too: package.cpp puts ErrPackage's message in front of its details, and the
 * package tests compare those whole messages.
 */
#include "update/errors.h"

namespace update {

using platform::Error;

const Error ErrNotFound = Error::New("update: not in the repository");
const Error ErrSignature = Error::New("update: not signed by enough of the role's keys");
const Error ErrExpired = Error::New("update: metadata has expired");
const Error ErrRollback = Error::New("update: metadata older than what was seen before");
const Error ErrMismatch = Error::New("update: metadata doesn't match what the snapshot or timestamp says");
const Error ErrLength = Error::New("update: a file is longer than the metadata says");
const Error ErrHash = Error::New("update: a file's hash doesn't match the metadata");
const Error ErrPackage = Error::New("update: not an app package");

}  // namespace update
