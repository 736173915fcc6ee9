// Replaces the global allocation functions of the test program so that a
// chosen allocation fails with std::bad_alloc.
#pragma once

// Lets `Succeeding` allocations through, then fails the next one, once.
void FailAllocationAfter(long Succeeding);
// Stops a failure that was armed but has not happened; true if it happened.
bool StopFailingAllocations();
