/*
 * Wraps malloc and free with a set of live blocks, so that a fixture can check that everything
 * granted came back, and with limits on count and size that make chosen grants fail.
 */
#include "TestAlloc.h"

#include <cstdlib>
#include <cstring>

namespace testalloc {

long gGrantsLeft = -1;
unsigned long gLargestGranted = 0;
unsigned long gGranted = 0;

std::set<void*>& Live()
{
    static std::set<void*> live;
    return live;
}

void* Alloc(unsigned long size)
{
    if (gGrantsLeft == 0 || (gLargestGranted != 0 && size > gLargestGranted))
        return nullptr;
    if (gGrantsLeft > 0)
        --gGrantsLeft;
    // malloc(0) may return null, which would look like a refusal, so an empty request takes one
    // byte.
    void* block = malloc(size ? size : 1);
    if (!block)
        return nullptr;
    memset(block, kFreshByte, size);
    Live().insert(block);
    ++gGranted;
    return block;
}

void Free(void* block)
{
    if (!block)
        return;
    if (Live().erase(block) == 0)
        abort();  // not ours, or released twice
    free(block);
}

void Reset()
{
    gGrantsLeft = -1;
    gLargestGranted = 0;
}

}  // namespace testalloc
