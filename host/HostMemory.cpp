// NPN_MemAlloc/NPN_MemFree with a count of live blocks. The table lives for
// the whole process, so blocks a module keeps past its host stay reachable.
#include <cstdlib>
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

std::size_t liveBlocks() { return blocks().live.size(); }
std::size_t badFrees() { return blocks().badFrees; }

}  // namespace tavohost
