// Counts the test program's live free-store allocations and can make one of
// the next allocations fail.
#pragma once

// Allocations made with operator new and not yet deleted.
long LiveAllocations();
// The n-th allocation from now throws std::bad_alloc (n >= 1); 0 turns it off.
void FailAllocationAfter(long n);

// Turns injection off when the scope ends, whatever happened in it.
struct AllocationFailureScope {
    explicit AllocationFailureScope(long n) { FailAllocationAfter(n); }
    ~AllocationFailureScope() { FailAllocationAfter(0); }
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;
};
