// Assertion hook of the script message queue.
#pragma once

// Reports a failed check (to the debug trace while it is on) and returns.
void mdEwhAssert(char const* Condition, char const* File, unsigned short Line);

// Reports `Condition`, as written, when it is false; the caller carries on.
#define EWH_ASSERT(Condition)                                                  \
    do {                                                                       \
        if (!(Condition))                                                      \
            mdEwhAssert(#Condition, __FILE__, static_cast<unsigned short>(__LINE__)); \
    } while (0)
