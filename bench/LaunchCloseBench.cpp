// The closing of descriptors 5 and up in the viewer's child, by each way the
// launch has, next to the close of every number up to the descriptor limit.
// Run by hand: bench/launch_close_bench [children per way].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "TCTLaunchUnix.h"

namespace {

void CloseEveryNumber(int lowest)
{
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = lowest; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

void CloseNothing(int) {}

void Walk(int lowest)
{
    TCTCloseListedDescriptorsFrom(lowest);
}

// Microseconds per child that is forked, closes and exits.
double PerChild(void (*closeFrom)(int), int children)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < children; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            closeFrom(5);
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
    }
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / children;
}

}  // namespace

int main(int argc, char** argv)
{
    int children = argc > 1 ? std::atoi(argv[1]) : 300;
    if (children <= 0)
        children = 300;
    // A browser holds a few dozen descriptors of its own.
    for (int i = 0; i < 40; ++i)
        dup(2);
    double fork = PerChild(CloseNothing, children);
    double every = PerChild(CloseEveryNumber, children);
    double walk = PerChild(Walk, children);
    double chosen = PerChild(TCTCloseDescriptorsFrom, children);
    std::printf("descriptor limit %ld, %d children per way; microseconds per child (fork, close, exit)\n",
                sysconf(_SC_OPEN_MAX), children);
    std::printf("%-28s %10s %8s\n", "way", "us", "ratio");
    std::printf("%-28s %10.1f %8.3f\n", "every number up to limit", every, 1.0);
    std::printf("%-28s %10.1f %8.3f\n", "walk of /proc/self/fd", walk, walk / every);
    std::printf("%-28s %10.1f %8.3f\n", "TCTCloseDescriptorsFrom", chosen, chosen / every);
    std::printf("%-28s %10.1f %8.3f\n", "no closing (fork and exit)", fork, fork / every);
    return 0;
}
