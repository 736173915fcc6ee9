// A pair buffer that cannot be made or grown, in a child process whose
// address space is capped just above what it already uses.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "Ranges.h"
#include "RangesProbe.h"

// Under AddressSanitizer a failed allocation must come back as null, as it
// does from the plain allocator, instead of ending the process.
extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

enum ChildResult { kOk = 0, kNoThrow = 10, kWrongThrow, kBufferKept, kNoRecovery, kNoLimit };

rlim_t AddressSpaceInUse()
{
    unsigned long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    const int read = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    return read == 1 ? static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) : 0;
}

// Runs in the child; ends it with a ChildResult.
void FailThenRecover(bool growExisting)
{
    constexpr int count = 300000; // a buffer of over 2 MB, far above the cap
    RCPtr<CRangeTree> set(new CRangeTree);
    if (growExisting)
        set->GetBlockPairs();
    for (int i = 0; i < count; ++i)
        set->AddRangeNoOverlap(2L * i, 1);

    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    const rlim_t inUse = AddressSpaceInUse();
    if (inUse == 0)
        _exit(kNoLimit);
    rlimit capped = old;
    capped.rlim_cur = inUse + (256 << 10);
    if (setrlimit(RLIMIT_AS, &capped) != 0)
        _exit(kNoLimit);
    int result = kNoThrow;
    try {
        set->GetBlockPairs();
    } catch (unsigned long code) {
        result = code == 0x40000001UL ? kOk : kWrongThrow;
    } catch (...) {
        result = kWrongThrow;
    }
    setrlimit(RLIMIT_AS, &old);
    if (result != kOk)
        _exit(result);
    if (RangesProbe::blockPairs(set) != nullptr || RangesProbe::pairsCapacity(set) != count + 1000)
        _exit(kBufferKept);
    const int32_t* pairs = set->GetBlockPairs();
    if (!pairs || pairs[2 * (count - 1)] != 2 * (count - 1) || pairs[2 * count] != 0)
        _exit(kNoRecovery);
    _exit(kOk);
}

TEST(PairBufferFailureDeathTest, FirstBufferFailureThrowsAndIsRetried)
{
    EXPECT_EXIT(FailThenRecover(false), ::testing::ExitedWithCode(kOk), "");
}

TEST(PairBufferFailureDeathTest, FailedGrowthFreesTheOldBufferAndThrows)
{
    EXPECT_EXIT(FailThenRecover(true), ::testing::ExitedWithCode(kOk), "");
}

} // namespace
