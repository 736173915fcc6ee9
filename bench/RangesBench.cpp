// Adding ranges to and finding offsets in a range set, next to the same work
// on an interval set built on std::map. Run by hand: bench/ranges_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Ranges.h"

namespace {

constexpr long kSlot = 100; // range i lies inside bytes i*kSlot .. i*kSlot + kSlot - 1

struct Workload {
    // Each pair is a start and a length, not a start and an end.
    std::vector<std::pair<long, long>> ranges; // non-overlapping, random order
    std::vector<long> offsets;                 // random offsets over all slots
};

// Builds the workload for n once and hands out the same one afterwards. The generator is seeded
// with n, so the set and the map get the same ranges and offsets in the same order, in a later run
// too. The reference stays valid because the static cache owns each workload through a pointer.
const Workload& WorkloadFor(long n)
{
    static std::map<long, std::unique_ptr<Workload>> cache;
    std::unique_ptr<Workload>& w = cache[n];
    if (!w) {
        w = std::make_unique<Workload>();
        std::mt19937_64 rng(static_cast<uint64_t>(n));
        // A range starts 0 to 49 bytes into its slot and is 1 to 50 bytes long, so its last byte
        // is at most 49 + 50 - 1 = 98. Byte 99 stays free, and neighbours neither overlap nor
        // touch.
        std::uniform_int_distribution<long> gap(0, kSlot / 2 - 1), length(1, kSlot / 2);
        for (long i = 0; i < n; ++i)
            w->ranges.emplace_back(i * kSlot + gap(rng), length(rng));
        std::shuffle(w->ranges.begin(), w->ranges.end(), rng);
        // Offsets fall on covered and free bytes alike: with a mean length of 25.5 in a slot of
        // 100, about one lookup in four finds a range.
        std::uniform_int_distribution<long> offset(0, n * kSlot - 1);
        for (long i = 0; i < n; ++i)
            w->offsets.push_back(offset(rng));
    }
    return *w;
}

// Interval set with the same rules: only uncovered stretches are added,
// touching ranges stay separate.
class MapIntervalSet {
public:
    // Walks the stored ranges and fills the gaps between them. With 10..14 stored, Add(8, 10) asks
    // for 8..17: it inserts 8..9, moves lo to 15 and inserts 15..17. A length of zero puts hi
    // below lo and adds nothing.
    void Add(long start, long length)
    {
        long lo = start;
        const long hi = start + length - 1;
        // Stored ranges do not overlap, so of those starting at or before lo only the last one can
        // cover it.
        auto it = ranges.upper_bound(lo);
        if (it != ranges.begin()) {
            auto before = std::prev(it);
            lo = std::max(lo, before->first + before->second);
        }
        while (lo <= hi) {
            if (it == ranges.end() || it->first > hi) {
                ranges.emplace_hint(it, lo, hi - lo + 1);
                return;
            }
            if (it->first > lo)
                ranges.emplace_hint(it, lo, it->first - lo);
            lo = std::max(lo, it->first + it->second);
            ++it;
        }
    }

    // Steps back from the first range that starts after the offset to the only candidate. The end
    // is exclusive: in a range of 5 bytes from 10, offset 14 is found and 15 is not. The outputs
    // are written only on success.
    bool Find(long offset, long* start, long* length) const
    {
        auto it = ranges.upper_bound(offset);
        if (it == ranges.begin())
            return false;
        --it;
        if (offset >= it->first + it->second)
            return false;
        *start = it->first;
        *length = it->second;
        return true;
    }

private:
    std::map<long, long> ranges;
};

// Collector needs both values: the library turns the item count into "items_per_second", and "n"
// tells which row the figure belongs to.
void Label(benchmark::State& state, long n)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.counters["n"] = static_cast<double>(n);
}

// Times the building of a whole set, its creation included. The set is held by pointer so that it
// can be destroyed while the timer is paused; a plain local would be torn down within the measured
// time.
void SetAdd(benchmark::State& state)
{
    const long n = state.range(0);
    const Workload& w = WorkloadFor(n);
    for (auto _ : state) {
        auto set = std::make_unique<RCPtr<CRangeTree>>(new CRangeTree);
        for (const auto& [start, length] : w.ranges)
            (*set)->AddRangeNoOverlap(start, length);
        state.PauseTiming();
        set.reset();
        state.ResumeTiming();
    }
    Label(state, n);
}

void MapAdd(benchmark::State& state)
{
    const long n = state.range(0);
    const Workload& w = WorkloadFor(n);
    for (auto _ : state) {
        auto set = std::make_unique<MapIntervalSet>();
        for (const auto& [start, length] : w.ranges)
            set->Add(start, length);
        state.PauseTiming();
        set.reset();
        state.ResumeTiming();
    }
    Label(state, n);
}

// The set is filled before the loop, so only the n lookups of each iteration are timed.
void SetFind(benchmark::State& state)
{
    const long n = state.range(0);
    const Workload& w = WorkloadFor(n);
    RCPtr<CRangeTree> set(new CRangeTree);
    for (const auto& [start, length] : w.ranges)
        set->AddRangeNoOverlap(start, length);
    for (auto _ : state) {
        long found = 0, start = 0, length = 0;
        for (long offset : w.offsets)
            found += set->MapOffsetToRange(offset, &start, &length);
        benchmark::DoNotOptimize(found);
    }
    Label(state, n);
}

void MapFind(benchmark::State& state)
{
    const long n = state.range(0);
    const Workload& w = WorkloadFor(n);
    MapIntervalSet set;
    for (const auto& [start, length] : w.ranges)
        set.Add(start, length);
    for (auto _ : state) {
        long found = 0, start = 0, length = 0;
        for (long offset : w.offsets)
            found += set.Find(offset, &start, &length);
        benchmark::DoNotOptimize(found);
    }
    Label(state, n);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (long n : {1000L, 10000L, 100000L, 1000000L})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(SetAdd)->Apply(Sizes);
BENCHMARK(MapAdd)->Apply(Sizes);
BENCHMARK(SetFind)->Apply(Sizes);
BENCHMARK(MapFind)->Apply(Sizes);

// Prints as usual and keeps nanoseconds per operation by benchmark and n.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as means are left out; of repeated runs the last one is kept.
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const auto rate = run.counters.find("items_per_second");
            const auto n = run.counters.find("n");
            if (rate == run.counters.end() || n == run.counters.end() || rate->second.value <= 0)
                continue;
            // A rate of 20,000,000 items per second becomes 50 ns.
            nsPerOp[run.run_name.function_name][static_cast<long>(n->second.value)] =
                1e9 / rate->second.value;
        }
    }

    // The rows follow the sizes SetAdd ran with, so a filter that leaves it out leaves the table
    // empty. A figure missing from another benchmark prints as nan.
    void PrintSummary() const
    {
        std::printf("\nns per operation (set = CRangeTree, map = std::map interval set)\n");
        std::printf("%9s | %8s %8s %6s %9s | %8s %8s %6s %9s\n", "n", "add set", "add map", "ratio",
                    "set/log2n", "find set", "find map", "ratio", "set/log2n");
        for (const auto& [n, addSet] : Row("SetAdd")) {
            const double addMap = At("MapAdd", n), findSet = At("SetFind", n), findMap = At("MapFind", n);
            // A cost that grows as log2 n keeps the set/log2n columns level: 100 ns at n = 1000 is
            // divided by 9.97 and shows as 10.03.
            const double lg = std::log2(static_cast<double>(n));
            std::printf("%9ld | %8.1f %8.1f %6.2f %9.2f | %8.1f %8.1f %6.2f %9.2f\n", n, addSet, addMap,
                        addSet / addMap, addSet / lg, findSet, findMap, findSet / findMap, findSet / lg);
        }
    }

private:
    std::map<long, double> Row(const std::string& name) const
    {
        const auto it = nsPerOp.find(name);
        return it == nsPerOp.end() ? std::map<long, double>{} : it->second;
    }

    double At(const std::string& name, long n) const
    {
        const std::map<long, double> row = Row(name);
        const auto it = row.find(n);
        return it == row.end() ? NAN : it->second;
    }

    std::map<std::string, std::map<long, double>> nsPerOp;
};

} // namespace

int main(int argc, char** argv)
{
    // Takes the library's own options out of argv, so that the check after it sees only what the
    // library does not know.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    collector.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
