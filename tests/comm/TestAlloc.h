// Allocator pair for the link's records that counts live blocks and can be
// told to refuse allocations.
#pragma once

#include <cstddef>
#include <set>

namespace testalloc {

// Live blocks handed out and not yet released.
std::set<void*>& Live();
// Allocations still granted before the next ones fail; -1 grants all.
extern long gGrantsLeft;
// Allocations larger than this fail (0: no limit).
extern unsigned long gLargestGranted;
// Allocations granted so far.
extern unsigned long gGranted;

// Blocks are handed out filled with this byte, so that bytes the code under
// test never writes do not pass for zeros.
constexpr unsigned char kFreshByte = 0xA5;

void* Alloc(unsigned long size);
void Free(void* block);

// Restores the defaults; used by fixtures.
void Reset();

}  // namespace testalloc
