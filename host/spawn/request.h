// The spawner's side of a spawn request: decoding it, taking the executable
// out of the sender's memory object, and the checks an app passes before it
// may run. Every refusal is an error whose message is the text the sender
// reads in the reply's "error".
//
// The bytes that are checked are the bytes that run: the executable is
// copied out of the sender's memory object (which the sender may still
// write to or shrink) into a memory object of the spawner's own, sealed
// against writes and size changes, and both the signature check and the
// start use that copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "abi/records.h"
#include "codesign/codesign.h"
#include "manifest/manifest.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::spawn {

// The largest executable the spawner takes: the largest file of an app
// package.
inline constexpr int64_t maxExecutable = 268'435'456;
// The most arguments an app is started with.
inline constexpr size_t maxArgs = 16;
// The largest request message read: the records' text with the manifest and
// both signatures in base64.
inline constexpr size_t maxRequest = 131'072;

// Refusals, by kind: the fixed part of each message is given; the message
// itself says what exactly was wrong. A signature that does not hold is
// refused with codesign's error (ErrMalformed, ErrUnknownKey, ErrInvalid)
// under a message that says whose signature it was ("the executable's
// signature does not match", "the manifest is signed by an untrusted key
// (key 0123456789abcdef)").
extern const platform::Error ErrNotARequest;      // "the request is not a spawn request: ..."
extern const platform::Error ErrHandles;          // "the request carries no memory object", "... 2 handles ..."
extern const platform::Error ErrEmptyExecutable;  // "an empty executable"
extern const platform::Error ErrExecutableSize;   // a negative size, or more than maxExecutable
extern const platform::Error ErrNotMemory;        // "the attached handle is not a memory object"
extern const platform::Error ErrShortMemory;      // "the memory object holds N bytes, fewer than the M ..."
extern const platform::Error ErrCopy;             // "cannot copy the executable: ..."
extern const platform::Error ErrManifest;         // "the manifest does not parse: ..."
extern const platform::Error ErrTooManyArgs;      // "17 arguments, more than 16"

// An app whose request passed every check.
struct CheckedApp {
    manifest::Manifest Manifest;
    std::vector<uint8_t> ManifestBytes;  // as signed, for the network service
    std::vector<std::string> Args;
    zem::OwnedHandle Executable;  // the spawner's sealed copy, exactly the executable
};

// Decodes and checks one request message and the handles that came with it
// (all taken over: the sender's memory object is closed once copied, and
// every handle is closed on refusal). In order: the record decodes; exactly
// one handle; 0 < size <= maxExecutable; the handle is a memory object of at
// least size bytes; the executable's signature ("app-executable") and the
// manifest's ("app-manifest") hold under a trusted key; the manifest
// parses; at most maxArgs arguments. The first fault is the error.
platform::Result<CheckedApp> CheckRequest(std::span<const uint8_t> message, std::vector<zem::OwnedHandle> handles,
                                          std::span<const codesign::PublicKey> trusted);

// Copies the first `size` bytes of the memory object `from` into a new
// memory object sealed against writes, shrinking and growing. The source is
// only read with read calls, never mapped: a sender that shrinks it
// meanwhile makes this fail with ErrShortMemory, never a fault.
platform::Result<zem::OwnedHandle> CopySealed(int from, int64_t size);

}  // namespace host::spawn
