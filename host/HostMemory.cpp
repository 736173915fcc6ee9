// NPN_MemAlloc/NPN_MemFree with a count of live blocks. The table lives for
// the whole process, so blocks a module keeps past its host stay reachable.
#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "HostInternal.h"

namespace tavohost {
namespace {

struct Blocks {
  std::unordered_set<void*> live;
  std::size_t badFrees = 0;
};

Blocks& blocks() {
  static Blocks* table = new Blocks;
  return *table;
}

}  // namespace

void* memAlloc(uint32 size) {
  void* block = std::malloc(size ? size : 1);
  if (block) blocks().live.insert(block);
  return block;
}

void memFree(void* block) {
  if (!block) return;
  if (blocks().live.erase(block) == 0) {
    ++blocks().badFrees;  // not ours: leave it alone
    return;
  }
  std::free(block);
}

void keepFreedMemory() {
  // As a browser's allocator does: blocks of a few megabytes come from the
  // heap and freed ones stay there, so that a plug-in that frees a buffer as
  // it empties and allocates it again as it fills does not fault in fresh
  // pages each time.
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

std::size_t liveBlocks() { return blocks().live.size(); }
std::size_t badFrees() { return blocks().badFrees; }

}  // namespace tavohost
