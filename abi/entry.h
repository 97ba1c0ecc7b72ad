// The raw kernel entry. The system declares it here and reaches it only
// through zem::call; whatever stands for the kernel defines it, and the
// linker joins the two.
#pragma once

#include <cstdint>

namespace zem::abi {

// Issues kernel call `number` with six word arguments and returns its result:
// negative values are the kernel's error codes. Calls the kernel does not
// implement return ErrNotSupported.
int64_t Entry(uint64_t number, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
              uint64_t a5);

}  // namespace zem::abi
