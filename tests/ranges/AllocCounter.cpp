/*
 * Replaces the global new and delete operators so that all their forms meet in Allocate and
 * Release, which keep one live count. An atomic countdown picks the allocation to fail: the
 * throwing forms turn its null into bad_alloc, the nothrow forms return it.
 */
#include "AllocCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> gLive{0};
std::atomic<long> gCountdown{0};

// True when this allocation is the one chosen to fail.
bool ShouldFail()
{
    // With a countdown of 3, two calls lower it to 1 and the third takes it to 0 and fails. A lost
    // exchange reloads left and retries, so only one thread gets the failing turn.
    long left = gCountdown.load();
    while (left > 0) {
        if (gCountdown.compare_exchange_weak(left, left - 1))
            return left == 1;
    }
    return false;
}

void* Allocate(std::size_t size)
{
    if (ShouldFail())
        return nullptr;
    // operator new must return a non-null pointer even for size 0, which malloc does not promise.
    void* p = std::malloc(size ? size : 1);
    if (p)
        ++gLive;
    return p;
}

void Release(void* p)
{
    if (!p)
        return;
    --gLive;
    std::free(p);
}

} // namespace

long LiveAllocations()
{
    return gLive.load();
}

void FailAllocationAfter(long n)
{
    gCountdown.store(n > 0 ? n : 0);
}

void* operator new(std::size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
