// The kernel's call numbers. Only sdk/zem issues calls, and only through
// zem::call; the other numbers are named so that the table stays complete
// (the platform underneath uses some of them for threads, time and memory).
//
// The package's namespace is zem::abi: a namespace `abi` at global scope would
// collide with the C++ runtime's own alias of that name (<cxxabi.h>).
#pragma once

#include <cstdint>

namespace zem::abi {

inline constexpr uint64_t SysDebugWrite = 0;
inline constexpr uint64_t SysExit = 1;
inline constexpr uint64_t SysYield = 2;
inline constexpr uint64_t SysHandleClose = 3;
inline constexpr uint64_t SysHandleDuplicate = 4;
inline constexpr uint64_t SysChannelCreate = 5;
inline constexpr uint64_t SysChannelWrite = 6;
inline constexpr uint64_t SysChannelRead = 7;
inline constexpr uint64_t SysObjectWait = 8;
inline constexpr uint64_t SysEventCreate = 9;
inline constexpr uint64_t SysObjectSignal = 10;
inline constexpr uint64_t SysPortCreate = 11;
inline constexpr uint64_t SysPortWaitAsync = 12;
inline constexpr uint64_t SysPortWait = 13;
inline constexpr uint64_t SysMemoryCreate = 14;
inline constexpr uint64_t SysMemoryMap = 15;
inline constexpr uint64_t SysThreadCreate = 16;
inline constexpr uint64_t SysThreadExit = 17;
inline constexpr uint64_t SysFutexWait = 18;
inline constexpr uint64_t SysFutexWake = 19;
inline constexpr uint64_t SysClockGet = 20;
inline constexpr uint64_t SysSleep = 21;
inline constexpr uint64_t SysSetFSBase = 22;
inline constexpr uint64_t SysRandom = 23;
inline constexpr uint64_t SysStartupHandles = 24;
inline constexpr uint64_t SysDisplayInfo = 25;
inline constexpr uint64_t SysDisplayMap = 26;
inline constexpr uint64_t SysMemoryUnmap = 27;
inline constexpr uint64_t SysBlockInfo = 28;
inline constexpr uint64_t SysBlockRead = 29;
inline constexpr uint64_t SysBlockWrite = 30;
inline constexpr uint64_t SysBlockFlush = 31;
inline constexpr uint64_t SysSystemInfo = 32;
inline constexpr uint64_t SysNetInfo = 33;
inline constexpr uint64_t SysNetSend = 34;
inline constexpr uint64_t SysNetRecv = 35;
inline constexpr uint64_t SysPower = 36;
inline constexpr uint64_t SysDisplaySetMode = 37;
inline constexpr uint64_t SysDisplaySetCursor = 38;

// The capacity of the handle array that SysStartupHandles fills.
inline constexpr uint64_t startupHandleCapacity = 64;

// The size of the record that SysNetInfo fills: hardware address (6 bytes),
// MTU (16-bit little-endian), kind (1 byte).
inline constexpr uint64_t netInfoSize = 9;

}  // namespace zem::abi
