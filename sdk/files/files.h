// The files package: the file service protocol and client, the mounts that
// route a program's file operations to the service, and the system partition.
#pragma once

#include "sdk/files/client.h"
#include "sdk/files/conn.h"
#include "sdk/files/fs.h"
#include "sdk/files/mount.h"
#include "sdk/files/posix_error.h"
#include "sdk/files/protocol.h"
#include "sdk/files/system.h"
#include "sdk/files/users.h"
