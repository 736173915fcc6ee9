/*
 * Tests the complete set through its own methods: adding, removing, reading by index or offset,
 * exporting start and length pairs, and gathering into one set what another lacks. Most results
 * are checked in order of addition, which is the order the list and the pairs follow. The last
 * group makes a chosen allocation fail and repeats with a later one until the operation succeeds.
 * After each failure the set must still be consistent, and counts of live allocations show that
 * nothing leaked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

#include "AllocCounter.h"
#include "Ranges.h"
#include "RangesProbe.h"

namespace {

class RangeTreeTest : public ::testing::Test {
protected:
    // n counts the slots to read, not the ranges held. It may go past the size, to show the zeroed
    // slots behind the last range, but not past the buffer's capacity.
    std::vector<Range> Pairs(int n)
    {
        const int32_t* pairs = set->GetBlockPairs();
        std::vector<Range> out;
        for (int i = 0; i < n; ++i)
            out.push_back({pairs[2 * i], pairs[2 * i + 1]});
        return out;
    }

    // True when pairs from..to are all zero.
    static bool ZeroPairs(const int32_t* pairs, int from, int to)
    {
        // from and to count pairs, and each pair takes two integers, hence the doubling.
        return std::all_of(pairs + 2 * from, pairs + 2 * to, [](int32_t v) { return v == 0; });
    }

    // Adds five bytes at every tenth offset, so no two ranges touch. The range numbered i starts
    // at 10 * i, and first lets a later call carry on where an earlier one stopped.
    void AddSpaced(int n, long first = 0)
    {
        for (int i = 0; i < n; ++i)
            set->AddRangeNoOverlap((first + i) * 10, 5);
    }

    RCPtr<CRangeTree> set = NewSet();
};

// The two lookups treat a miss differently: GetNth sets both outputs to 0, while MapOffsetToRange
// leaves them as they were. The pair buffer has room for 1000 pairs even when there is nothing to
// export.
TEST_F(RangeTreeTest, NewSetIsEmpty)
{
    EXPECT_EQ(set->GetSize(), 0);
    long start = 9, length = 9;
    EXPECT_EQ(set->GetNth(0, &start, &length), 0);
    EXPECT_EQ((Range{start, length}), (Range{0, 0}));
    start = length = 9;
    EXPECT_EQ(set->MapOffsetToRange(0, &start, &length), 0);
    EXPECT_EQ((Range{start, length}), (Range{9, 9}));
    const int32_t* pairs = set->GetBlockPairs();
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(RangesProbe::pairsCapacity(set), 1000);
    EXPECT_TRUE(ZeroPairs(pairs, 0, 1000));
}

TEST_F(RangeTreeTest, OverlappingAdditionKeepsOnlyTheNewPart)
{
    EXPECT_EQ(set->AddRangeNoOverlap(0, 100), 1);
    EXPECT_EQ(set->AddRangeNoOverlap(50, 100), 1);
    EXPECT_EQ(set->GetSize(), 2);
    EXPECT_EQ(SetRanges(set), (std::vector<Range>{{0, 100}, {100, 50}}));
    long start = 0, length = 0;
    EXPECT_EQ(set->MapOffsetToRange(120, &start, &length), 1);
    EXPECT_EQ((Range{start, length}), (Range{100, 50}));
}

// 50..199 lies in neither range alone, but the two together cover it. The call still answers 1
// when nothing is added.
TEST_F(RangeTreeTest, AddingAHeldRangeChangesNothing)
{
    set->AddRangeNoOverlap(0, 100);
    set->AddRangeNoOverlap(100, 100);
    for (Range r : {Range{0, 100}, Range{10, 20}, Range{50, 150}, Range{199, 1}})
        EXPECT_EQ(set->AddRangeNoOverlap(r.start, r.length), 1) << r;
    EXPECT_EQ(set->GetSize(), 2);
    EXPECT_EQ(SetRanges(set), (std::vector<Range>{{0, 100}, {100, 100}}));
}

TEST_F(RangeTreeTest, GetNthPastTheEndClearsTheOutputs)
{
    set->AddRangeNoOverlap(5, 5);
    long start = 9, length = 9;
    for (long n : {1L, 2L, -1L}) {
        EXPECT_EQ(set->GetNth(n, &start, &length), 0) << n;
        EXPECT_EQ((Range{start, length}), (Range{0, 0})) << n;
    }
}

TEST_F(RangeTreeTest, PairsFollowTheOrderOfAddition)
{
    set->AddRangeNoOverlap(300, 10);
    set->AddRangeNoOverlap(0, 10);
    set->AddRangeNoOverlap(100, 10);
    EXPECT_EQ(Pairs(4), (std::vector<Range>{{300, 10}, {0, 10}, {100, 10}, {0, 0}}));
}

// The buffer grows to the current size plus 1000 pairs, and only when the ranges no longer fit.
// 1500 ranges outgrow the first 1000 slots and give 2500.
TEST_F(RangeTreeTest, PairBufferGrowsWithAReserveAndIsReused)
{
    set->GetBlockPairs();
    AddSpaced(1500);
    int32_t* pairs = set->GetBlockPairs();
    EXPECT_EQ(RangesProbe::pairsCapacity(set), 2500);
    EXPECT_EQ(pairs[2 * 1499], 14990);
    EXPECT_TRUE(ZeroPairs(pairs, 1500, 2500));

    AddSpaced(900, 1500);
    // Slot 2450 lies behind the 2400 ranges now held. The next call reuses the buffer and must
    // clear this value, or a reader would take it for a range.
    pairs[2 * 2450] = 77; // left over from an earlier reader
    int32_t* again = set->GetBlockPairs();
    EXPECT_EQ(again, pairs);
    EXPECT_EQ(RangesProbe::pairsCapacity(set), 2500);
    EXPECT_EQ(again[2 * 2399], 23990);
    EXPECT_TRUE(ZeroPairs(again, 2400, 2500));

    // 2500 ranges fill the buffer exactly, which must not yet make it grow.
    AddSpaced(100, 2400);
    again = set->GetBlockPairs();
    EXPECT_EQ(RangesProbe::pairsCapacity(set), 2500);
    EXPECT_EQ(again[2 * 2499], 24990);
    EXPECT_EQ(again[2 * 2499 + 1], 5);
}

TEST_F(RangeTreeTest, PairsLeaveRemovedRangesOut)
{
    AddSpaced(4);
    set->RemovePartialRange(10, 5);
    set->RemovePartialRange(20, 5);
    EXPECT_EQ(set->GetSize(), 2);
    EXPECT_EQ(Pairs(3), (std::vector<Range>{{0, 5}, {30, 5}, {0, 0}}));
}

TEST_F(RangeTreeTest, EmptyAllForgetsEveryRangeAndKeepsTheBuffer)
{
    AddSpaced(1200);
    set->GetBlockPairs();
    EXPECT_EQ(set->EmptyAll(), 1);
    EXPECT_EQ(set->GetSize(), 0);
    long start = 0, length = 0;
    EXPECT_EQ(set->MapOffsetToRange(0, &start, &length), 0);
    // 1200 ranges made the buffer 2200 pairs long. Emptying keeps that size, and the next export
    // zeroes all of it.
    EXPECT_EQ(RangesProbe::pairsCapacity(set), 2200);
    EXPECT_TRUE(ZeroPairs(set->GetBlockPairs(), 0, 2200));
    set->AddRangeNoOverlap(0, 5);
    EXPECT_EQ(SetRanges(set), (std::vector<Range>{{0, 5}}));
    EXPECT_EQ(RangesProbe::checkTree(set), "");
}

TEST_F(RangeTreeTest, EmptyAllReleasesEveryNode)
{
    const long emptySet = LiveAllocations();
    AddSpaced(300);
    // Fills the 300 gaps between the spaced ranges, so the set holds 600 ranges before the cuts.
    set->AddRangeNoOverlap(0, 3000, 5);
    // Removes one range whole. The next call cuts 1001..1003 out of 1000..1004, which splits that
    // range, so emptying meets marked and split entries too.
    set->RemovePartialRange(40, 5);
    set->RemovePartialRange(1001, 3);
    long start = 0, length = 0;
    // Moves the list's cursor onto a node, giving EmptyAll one more reference to release.
    set->GetNth(17, &start, &length);
    set->EmptyAll();
    EXPECT_EQ(LiveAllocations(), emptySet);
}

TEST_F(RangeTreeTest, DestroyingTheSetReleasesEverything)
{
    // The fixture's own set goes first, so the baseline is taken with no set alive and the later
    // count includes the set object and its pair buffer.
    set = RCPtr<CRangeTree>();
    const long none = LiveAllocations();
    set = NewSet();
    AddSpaced(100);
    set->RemovePartialRange(0, 5);
    set->GetBlockPairs();
    set = RCPtr<CRangeTree>();
    EXPECT_EQ(LiveAllocations(), none);
}

TEST_F(RangeTreeTest, PinnedSetOutlivesItsPointers)
{
    CRangeTree* raw = set.operator->();
    // This extra reference keeps the set alive once the smart pointer is gone. The matching
    // removeReference drops the last one, after which raw mustn't be used.
    raw->addReference();
    set = RCPtr<CRangeTree>();
    EXPECT_EQ(raw->AddRangeNoOverlap(0, 10), 1);
    EXPECT_EQ(raw->GetSize(), 1);
    raw->removeReference();
}

// The inherited set is the one whose gaps are asked about, from supplies the ranges to look for,
// and into receives those that set lacks.
class GetMissLTest : public RangeTreeTest {
protected:
    RCPtr<CRangeTree> from = NewSet();
    RCPtr<CRangeTree> into = NewSet();
};

TEST_F(GetMissLTest, AddsWhatThisSetLacks)
{
    set->AddRangeNoOverlap(0, 100);
    from->AddRangeNoOverlap(50, 100);
    EXPECT_EQ(set->GetMissL(from, into), 1);
    EXPECT_EQ(SetRanges(into), (std::vector<Range>{{100, 50}}));
}

TEST_F(GetMissLTest, AddsNothingWhenEverythingIsHeld)
{
    set->AddRangeNoOverlap(0, 1000);
    from->AddRangeNoOverlap(50, 100);
    from->AddRangeNoOverlap(500, 10);
    EXPECT_EQ(set->GetMissL(from, into), 1);
    EXPECT_EQ(into->GetSize(), 0);
}

// set lacks 100..149 and 300..399. into already holds 120..129, so the first stretch arrives as
// 100..119 and 130..149, behind the older entry.
TEST_F(GetMissLTest, MergesIntoWhatIntoHolds)
{
    set->AddRangeNoOverlap(0, 100);
    from->AddRangeNoOverlap(50, 100);
    from->AddRangeNoOverlap(300, 100);
    into->AddRangeNoOverlap(120, 10);
    EXPECT_EQ(set->GetMissL(from, into), 1);
    EXPECT_EQ(SetRanges(into), (std::vector<Range>{{120, 10}, {100, 20}, {130, 20}, {300, 100}}));
}

TEST_F(GetMissLTest, SkipsRangesRemovedFromFrom)
{
    from->AddRangeNoOverlap(0, 10);
    from->AddRangeNoOverlap(20, 10);
    from->RemovePartialRange(0, 10);
    EXPECT_EQ(set->GetMissL(from, into), 1);
    EXPECT_EQ(SetRanges(into), (std::vector<Range>{{20, 10}}));
}

// Either pointer being empty gives 0 rather than a crash, and into stays untouched.
TEST_F(GetMissLTest, EmptyPointerIsRefused)
{
    from->AddRangeNoOverlap(0, 10);
    EXPECT_EQ(set->GetMissL(RCPtr<CRangeTree>(), into), 0);
    EXPECT_EQ(set->GetMissL(from, RCPtr<CRangeTree>()), 0);
    EXPECT_EQ(into->GetSize(), 0);
}

// ---- allocation failures ----

TEST(RangeTreeAllocationTest, FailedConstructionLeaksNothing)
{
    bool built = false;
    // k is the allocation that fails. Once construction needs fewer than k allocations it succeeds
    // and the loop ends. The limit only stops a construction that never succeeds, which the last
    // expectation reports.
    for (long k = 1; !built && k < 10; ++k) {
        const long before = LiveAllocations();
        try {
            AllocationFailureScope fail(k);
            RCPtr<CRangeTree> set(new CRangeTree);
            built = true;
        } catch (const std::bad_alloc&) {
        }
        // The set was declared inside the try block, so it is gone here whether or not
        // construction succeeded, and the count must match in both cases.
        EXPECT_EQ(LiveAllocations(), before) << "failure at allocation " << k;
    }
    EXPECT_TRUE(built);
}

TEST(RangeTreeAllocationTest, FailedAdditionLeavesAConsistentSet)
{
    // The two older ranges come first, then the new stretches in ascending order. What a failed
    // call leaves behind must be a leading part of this sequence.
    const std::vector<Range> complete = {{100, 100}, {300, 100}, {0, 100}, {200, 100}, {400, 600}};
    bool added = false;
    for (long k = 1; !added && k < 50; ++k) {
        RCPtr<CRangeTree> set = NewSet();
        const long emptySet = LiveAllocations();
        set->AddRangeNoOverlap(100, 100);
        set->AddRangeNoOverlap(300, 100);
        try {
            AllocationFailureScope fail(k);
            set->AddRangeNoOverlap(0, 1000);
            added = true;
        } catch (const std::bad_alloc&) {
        }
        {
            // The stretches before the failure are in, in order, and in both
            // the list and the tree.
            const std::vector<Range> ranges = RangesProbe::entries(set);
            ASSERT_EQ(RangesProbe::checkTree(set), "") << k;
            ASSERT_EQ(set->GetSize(), static_cast<int32_t>(ranges.size())) << k;
            ASSERT_EQ(RangesProbe::inOrder(set).size(), ranges.size()) << k;
            // Must come before the comparison below, which reads as many elements of complete as
            // ranges has.
            ASSERT_LE(ranges.size(), complete.size()) << k;
            ASSERT_TRUE(std::equal(ranges.begin(), ranges.end(), complete.begin())) << k;
            for (const Range& r : ranges) {
                long start = 0, length = 0;
                ASSERT_EQ(set->MapOffsetToRange(r.start + r.length - 1, &start, &length), 1) << k;
            }
            if (added) {
                EXPECT_EQ(ranges, complete);
            }
        }
        set->EmptyAll();
        EXPECT_EQ(LiveAllocations(), emptySet) << k;
    }
    EXPECT_TRUE(added);
}

// A cut from the middle needs a new node for the upper piece. If an allocation for it fails, the
// range must be back at 100..199 with tag 4, not left shortened to 100..119.
TEST(RangeTreeAllocationTest, FailedSplitRestoresTheRange)
{
    bool split = false;
    for (long k = 1; !split && k < 50; ++k) {
        RCPtr<CRangeTree> set = NewSet();
        set->AddRangeNoOverlap(100, 100, 4);
        try {
            AllocationFailureScope fail(k);
            set->RemovePartialRange(120, 10);
            split = true;
        } catch (const std::bad_alloc&) {
        }
        const std::vector<TreeEntry> nodes = RangesProbe::inOrder(set);
        if (split) {
            EXPECT_EQ(SetRanges(set), (std::vector<Range>{{100, 20}, {130, 70}}));
        } else {
            EXPECT_EQ(SetRanges(set), (std::vector<Range>{{100, 100}})) << k;
            // Fatal, because the next line reads nodes[0].
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0].tag, 4) << k;
            EXPECT_EQ(set->GetSize(), 1);
        }
    }
    EXPECT_TRUE(split);
}

TEST(RangeTreeAllocationTest, GetMissLAnswersFalseAndKeepsWhatItAdded)
{
    const std::vector<Range> complete = {{120, 10}, {100, 20}, {130, 20}, {300, 100}, {500, 10}};
    const long before = LiveAllocations();
    bool done = false;
    for (long k = 1; !done && k < 100; ++k) {
        RCPtr<CRangeTree> set = NewSet(), from = NewSet(), into = NewSet();
        set->AddRangeNoOverlap(0, 100);
        from->AddRangeNoOverlap(50, 100);
        from->AddRangeNoOverlap(300, 100);
        from->AddRangeNoOverlap(500, 10);
        into->AddRangeNoOverlap(120, 10);
        // Stays at -1 when the call throws, so a thrown failure can't be mistaken for the answer 0
        // or 1.
        int result = -1;
        bool thrown = false;
        try {
            AllocationFailureScope fail(k);
            result = set->GetMissL(from, into);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        // Only making the miss list, the very first allocation, fails outward.
        EXPECT_EQ(thrown, k == 1);
        const std::vector<Range> got = SetRanges(into);
        ASSERT_LE(got.size(), complete.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), complete.begin())) << k;
        EXPECT_EQ(RangesProbe::checkTree(into), "");
        // Only an answer of 1 promises the complete result. After any other outcome into holds a
        // leading part of it, and the loop tries the next k.
        if (result == 1) {
            EXPECT_EQ(got, complete);
            done = true;
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(LiveAllocations(), before);
}

} // namespace
