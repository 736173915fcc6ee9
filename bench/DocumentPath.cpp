// (a) The document path: from the load to the viewer holding every byte,
// through the stand-in browser, the plug-in and the stand-in viewer as
// shipped, against a raw Unix-socket copy of the same bytes in 100 KiB
// writes with the window check the plug-in makes for every chunk.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Benchmarks.h"

namespace bench {
namespace {

constexpr size_t kChunk = 100 * 1024;

// Seconds for the raw copy of the file.
double RawCopy(const std::string& path, size_t size)
{
    WindowCheck check;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        Fail("socketpair");
    pid_t reader = StartResponder(pair, size, 1);
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        Fail("cannot open " + path);
    std::vector<char> chunk(kChunk);
    Clock::time_point start = Clock::now();
    for (size_t at = 0; at < size; at += kChunk) {
        size_t n = std::min(kChunk, size - at);
        if (pread(file, chunk.data(), n, off_t(at)) != ssize_t(n))
            Fail("cannot read " + path);
        check.Run();
        for (size_t sent = 0; sent < n;) {
            ssize_t w = write(pair[0], chunk.data() + sent, n - sent);
            if (w <= 0)
                Fail("raw copy: write");
            sent += size_t(w);
        }
    }
    char ack;
    if (read(pair[0], &ack, 1) != 1)
        Fail("raw copy: no acknowledgement");
    double seconds = Seconds(Clock::now() - start);
    close(pair[0]);
    close(file);
    waitpid(reader, nullptr, 0);
    return seconds;
}

}  // namespace

void DocumentPath(const Setup& setup)
{
    std::printf("\n(a) document path: load to the viewer holding every byte (MB/s, median of %d)\n", setup.runs);
    for (size_t size : {64 * kMiB, 256 * kMiB}) {
        for (const char* scheme : {"file", "http"}) {
            std::string url = setup.Url(scheme, size);
            Turns seconds = TakeTurns(
                setup.runs,
                [&] {
                    return Numbers(InChild([&] {
                        Browser browser;
                        return std::to_string(browser.Load(url));
                    }))[0];
                },
                [&] { return Numbers(InChild([&] { return std::to_string(RawCopy(setup.Path(size), size)); }))[0]; });
            double mb = double(size) / 1e6;
            Print({std::string(scheme) + ": " + std::to_string(size / kMiB) + " MiB", mb / seconds.product,
                   mb / seconds.baseline, "MB/s", ">= 0.8"});
        }
    }
    Note("baseline: the file read and written to a Unix socket in 100 KiB writes, with XGetWindowAttributes");
    Note("and XQueryTree before each write, until the reader has every byte");
}

}  // namespace bench
