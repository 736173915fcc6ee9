// Opening the one X server that all tests share can fail for a moment while
// many tests and their viewers connect at once: opens are retried for a few
// seconds before a test gives up.
#pragma once
#include <unistd.h>

template <class Open>
auto OpenDisplayRetrying(Open open) -> decltype(open())
{
    for (int attempt = 0;; ++attempt) {
        auto display = open();
        if (display || attempt == 50)
            return display;
        usleep(100 * 1000);
    }
}
