// The kernel interface of every program: handles, channels, memory objects,
// network devices and the kernel's errors.
#pragma once

#include "sdk/zem/call.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/error.h"
#include "sdk/zem/handle.h"
#include "sdk/zem/memory.h"
#include "sdk/zem/network.h"
