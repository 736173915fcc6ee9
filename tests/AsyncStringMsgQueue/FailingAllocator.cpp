/*
 * Counts allocations down and throws std::bad_alloc at the chosen one, after which the countdown
 * switches itself off. The four forms of operator new below share the one count in Allocate, and
 * the matching deletes hand the block to std::free because it came from std::malloc. The state is
 * global, so arm it just before the call under test and stop it right after, or the test's own
 * allocations are counted too.
 */
#include "FailingAllocator.h"

#include <cstdlib>
#include <new>

namespace {

long gCountdown = -1;  // allocations left before the failure; -1 when off
bool gFailed = false;

void* Allocate(std::size_t Size)
{
    // Armed with 2, the count goes 2, 1, 0 over two good allocations and the third one fails.
    // Switching off before the throw lets the handling of the exception allocate again.
    if (gCountdown == 0) {
        gCountdown = -1;
        gFailed = true;
        throw std::bad_alloc();
    }
    if (gCountdown > 0)
        --gCountdown;
    // malloc may return null for a size of zero, which would look like memory running out.
    void* Block = std::malloc(Size != 0 ? Size : 1);
    if (Block == nullptr)
        throw std::bad_alloc();
    return Block;
}

}  // namespace

void FailAllocationAfter(long Succeeding)
{
    gFailed = false;
    gCountdown = Succeeding;
}

bool StopFailingAllocations()
{
    gCountdown = -1;
    return gFailed;
}

void* operator new(std::size_t Size) { return Allocate(Size); }
void* operator new[](std::size_t Size) { return Allocate(Size); }

void* operator new(std::size_t Size, std::nothrow_t const&) noexcept
{
    try {
        return Allocate(Size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t Size, std::nothrow_t const& Tag) noexcept { return operator new(Size, Tag); }

void operator delete(void* Block) noexcept { std::free(Block); }
void operator delete[](void* Block) noexcept { std::free(Block); }
void operator delete(void* Block, std::size_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::size_t) noexcept { std::free(Block); }
void operator delete(void* Block, std::nothrow_t const&) noexcept { std::free(Block); }
void operator delete[](void* Block, std::nothrow_t const&) noexcept { std::free(Block); }
