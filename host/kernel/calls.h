// The implemented kernel calls, one function each; Entry dispatches to them.
// Arguments arrive as the raw words of the call.
#pragma once

#include <cstdint>

namespace host::kernel {

int64_t HandleClose(uint64_t handle);
int64_t ChannelCreate(uint64_t endsAddr);
int64_t ChannelWrite(uint64_t channel, uint64_t dataAddr, uint64_t dataLen, uint64_t handlesAddr,
                     uint64_t handleCount);
int64_t ChannelRead(uint64_t channel, uint64_t bufAddr, uint64_t bufLen, uint64_t handlesAddr,
                    uint64_t handleCapacity);
int64_t ObjectWait(uint64_t handle, uint64_t signals, uint64_t timeoutNs);
int64_t MemoryCreate(uint64_t size);
// `size`, when not 0, is the size the mapper was told the object has: an
// object smaller than that is refused (the view would reach past its end).
int64_t MemoryMap(uint64_t memory, uint64_t writable, uint64_t size = 0);
int64_t MemoryUnmap(uint64_t addr);
int64_t StartupHandles(uint64_t arrayAddr, uint64_t capacity);
int64_t NetInfo(uint64_t device, uint64_t recordAddr);
int64_t NetSend(uint64_t device, uint64_t frameAddr, uint64_t frameLen);
int64_t NetRecv(uint64_t device, uint64_t bufAddr, uint64_t bufLen);

}  // namespace host::kernel
