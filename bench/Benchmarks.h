// The benchmarks of the document path (tavolin_bench): each prints the
// product's figure, its baseline measured in the same run and the ratio,
// beside the target.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Setup {
    std::string docs;     // directory of the documents, served by nginx too
    std::string httpBase;  // http://127.0.0.1:PORT/
    int runs = 5;          // of each load, for the median
    int samples = 200;     // of each latency, for the median
    int idleSeconds = 10;

    static std::string Name(size_t size);  // of the document of this size
    std::string Path(size_t size) const { return docs + "/" + Name(size); }
    std::string Url(const std::string& scheme, size_t size) const
    {
        return scheme == "file" ? "file://" + Path(size) : httpBase + Name(size);
    }
};

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;
// Documents the benchmarks use; main() writes them.
inline const std::vector<size_t> kDocumentSizes = {kKiB, 16 * kMiB, 64 * kMiB, 256 * kMiB};

void DocumentPath(const Setup& setup);     // (a)
void RangeLatency(const Setup& setup);     // (b)
void ScriptRoundTrip(const Setup& setup);  // (c)
void IdleCalls(const Setup& setup);        // (d)
void PeakMemory(const Setup& setup);       // (e)

}  // namespace bench
