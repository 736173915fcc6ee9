// tavolin_bench: benchmarks of the document path through the stand-in
// browser, the plug-in and the stand-in viewer. Needs an X server ($DISPLAY)
// and nginx; scripts/bench.sh builds it and runs it under an X server of its
// own.
//
//     tavolin_bench [--runs N] [--samples N] [--idle-seconds N] [path|ranges|script|idle|memory]...
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "BenchSupport.h"
#include "Benchmarks.h"
#include "HttpServer.h"

namespace bench {

std::string Setup::Name(size_t size)
{
    return "doc-" + std::to_string(size) + ".pdf";
}

}  // namespace bench

namespace {

const char kUsage[] =
    "usage: tavolin_bench [--runs N] [--samples N] [--idle-seconds N] [path|ranges|script|idle|memory]...\n";

bool Number(const char* text, int* out)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end || value < 1 || value > 100000)
        return false;
    *out = int(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace bench;
    Setup setup;
    std::set<std::string> chosen;
    const std::set<std::string> known = {"path", "ranges", "script", "idle", "memory"};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool valued = arg == "--runs" || arg == "--samples" || arg == "--idle-seconds";
        int* target = arg == "--runs" ? &setup.runs : arg == "--samples" ? &setup.samples : &setup.idleSeconds;
        if (valued && i + 1 < argc && Number(argv[i + 1], target)) {
            ++i;
        } else if (known.count(arg)) {
            chosen.insert(arg);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (chosen.empty())
        chosen = known;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    NginxServer nginx;
    setup.docs = nginx.Root();
    for (size_t size : kDocumentSizes)
        WriteDocument(setup.Path(size), size);
    if (!nginx.Start())
        Fail("cannot start nginx: " + nginx.Error());
    setup.httpBase = nginx.Url("");
    std::printf("tavolin_bench: documents of 1 KiB to 256 MiB, over file: and over http: from nginx on loopback\n");

    if (chosen.count("path"))
        DocumentPath(setup);
    if (chosen.count("ranges"))
        RangeLatency(setup);
    if (chosen.count("script"))
        ScriptRoundTrip(setup);
    if (chosen.count("idle"))
        IdleCalls(setup);
    if (chosen.count("memory"))
        PeakMemory(setup);
    return 0;
}
