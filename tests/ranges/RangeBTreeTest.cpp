// The balanced index, driven through the set that owns it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "Ranges.h"
#include "RangesProbe.h"

namespace {

// Each test gets a fresh fixture object, so it starts with an empty set of its own. The helpers
// read that set's tree directly, while the tests call the set's own methods, so the two views can
// be compared.
class RangeBTreeTest : public ::testing::Test {
protected:
    // Runs after each test body, even one stopped by a fatal assertion, so the tree's rules are
    // checked without each test asking. It sees only the final state, which is why loops that
    // empty the set also call checkTree themselves.
    void TearDown() override { EXPECT_EQ(RangesProbe::checkTree(set), ""); }

    // The walk is in tree order, so the result ascends by start however the ranges were added.
    // RangesProbe::entries gives the list's order instead.
    std::vector<Range> TreeRanges() const
    {
        std::vector<Range> out;
        for (const TreeEntry& e : RangesProbe::inOrder(set))
            out.push_back({e.start, e.length});
        return out;
    }

    // Tag of the tree node starting at start; -2 when there is none.
    long TagAt(long start) const
    {
        for (const TreeEntry& e : RangesProbe::inOrder(set))
            if (e.start == start)
                return e.tag;
        // -1 can't stand for absence, because a range added without a tag already carries it.
        return -2;
    }

    // Collects into a fresh list on each call, so results of earlier calls can't mix in. Asking
    // adds nothing to the set itself.
    std::vector<Range> Misses(long start, long length) const
    {
        RCPtr<CRangeList> misses(new CRangeList);
        RangesProbe::tree(set)->GetMissList(start, length, &misses);
        return RangesProbe::entries(misses.operator->());
    }

    RCPtr<CRangeTree> set = NewSet();
};

// The same single range is read from the tree, from the list and from the count, because one
// addition has to update all three.
TEST_F(RangeBTreeTest, FirstRangeBecomesABlackRoot)
{
    EXPECT_EQ(set->AddRangeNoOverlap(10, 90), 1);
    EXPECT_EQ(RangesProbe::rootColor(set), 1);
    EXPECT_EQ(TreeRanges(), (std::vector<Range>{{10, 90}}));
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{10, 90}}));
    EXPECT_EQ(set->GetSize(), 1);
}

// 0..99 and 100..199 touch but share no byte, and they aren't merged. Both orders of addition are
// tried: the list keeps that order, while the tree gives the same sorted answer for both.
TEST_F(RangeBTreeTest, TouchingRangesStaySeparate)
{
    const struct {
        Range first, second;
    } cases[] = {{{0, 100}, {100, 100}}, {{100, 100}, {0, 100}}};
    for (const auto& c : cases) {
        set->EmptyAll();
        set->AddRangeNoOverlap(c.first.start, c.first.length);
        set->AddRangeNoOverlap(c.second.start, c.second.length);
        EXPECT_EQ(set->GetSize(), 2);
        EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{c.first, c.second}));
        EXPECT_EQ(TreeRanges(), (std::vector<Range>{{0, 100}, {100, 100}}));
    }
}

// 120..129 lies within 100..199, so no range is added and the covering range takes the new tag 7.
// The later call for 150..199 passes no tag, and its default of -1 overwrites the 7 in the same
// way.
TEST_F(RangeBTreeTest, RangeInsideAnotherOnlyMovesTheTag)
{
    set->AddRangeNoOverlap(100, 100, 3);
    set->AddRangeNoOverlap(120, 10, 7);
    EXPECT_EQ(set->GetSize(), 1);
    EXPECT_EQ(TagAt(100), 7);
    set->AddRangeNoOverlap(150, 50);
    EXPECT_EQ(TagAt(100), -1);
    EXPECT_EQ(set->GetSize(), 1);
}

// The request covers 0..999 while 100..199 and 300..399 are held. That leaves 0..99, 200..299 and
// 400..999, appended in ascending order behind the two older entries. Only the piece holding byte
// 999 gets tag 9.
TEST_F(RangeBTreeTest, OnlyUncoveredStretchesAreAdded)
{
    set->AddRangeNoOverlap(100, 100);
    set->AddRangeNoOverlap(300, 100);
    set->AddRangeNoOverlap(0, 1000, 9);
    EXPECT_EQ(set->GetSize(), 5);
    EXPECT_EQ(RangesProbe::entries(set),
              (std::vector<Range>{{100, 100}, {300, 100}, {0, 100}, {200, 100}, {400, 600}}));
    EXPECT_EQ(TagAt(400), 9);
    EXPECT_EQ(TagAt(0), -1);
    EXPECT_EQ(TagAt(200), -1);
}

// The request 50..149 ends inside the older range 100..199, so that range's tag changes from 1 to
// 2. The new piece 50..99 doesn't hold byte 149 and stays at -1.
TEST_F(RangeBTreeTest, TagGoesToTheRangeHoldingTheLastByte)
{
    set->AddRangeNoOverlap(100, 100, 1);
    set->AddRangeNoOverlap(50, 100, 2);
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{100, 100}, {50, 50}}));
    EXPECT_EQ(TagAt(100), 2);
    EXPECT_EQ(TagAt(50), -1);
}

// With 100..199 held, an empty range is refused from 100 up to and including 200, the offset just
// past the end. 99 and 201 are the nearest positions that still add an entry.
TEST_F(RangeBTreeTest, ZeroLengthAddsOnlyAwayFromRanges)
{
    const struct {
        long at;
        bool adds;
    } cases[] = {{500, true}, {99, true}, {100, false}, {150, false}, {199, false}, {200, false}, {201, true}};
    for (const auto& c : cases) {
        set->EmptyAll();
        set->AddRangeNoOverlap(100, 100);
        set->AddRangeNoOverlap(c.at, 0);
        EXPECT_EQ(set->GetSize(), c.adds ? 2 : 1) << c.at;
        if (c.adds) {
            EXPECT_EQ(RangesProbe::entries(set).back(), (Range{c.at, 0})) << c.at;
        }
        // TearDown would see only the tree of the last case, so each case is checked before the
        // next EmptyAll.
        EXPECT_EQ(RangesProbe::checkTree(set), "") << c.at;
    }
}

// The first two ranges touch, so 149 and 150 must give different answers. The range at 300 has one
// byte, which is both its first and its last.
TEST_F(RangeBTreeTest, LookupFindsBothEndsOnly)
{
    set->AddRangeNoOverlap(100, 50);
    set->AddRangeNoOverlap(150, 10);
    set->AddRangeNoOverlap(300, 1);
    const struct {
        long offset;
        bool found;
        Range range;
    } cases[] = {
        {100, true, {100, 50}}, {149, true, {100, 50}}, {150, true, {150, 10}}, {159, true, {150, 10}},
        {160, false, {}},       {99, false, {}},        {300, true, {300, 1}},  {301, false, {}},
        {-1, false, {}},        {LONG_MAX, false, {}},  {LONG_MIN, false, {}},
    };
    for (const auto& c : cases) {
        long start = -7, length = -7;
        EXPECT_EQ(set->MapOffsetToRange(c.offset, &start, &length), c.found ? 1 : 0) << c.offset;
        // On a miss the outputs must keep what the caller put there. They start at -7, a value no
        // range here has, so a stray write would show.
        const Range expected = c.found ? c.range : Range{-7, -7};
        EXPECT_EQ((Range{start, length}), expected) << c.offset;
    }
}

// -60 falls in -100..-51. An unsigned comparison would sort the negative starts after 0 and give a
// different tree order.
TEST_F(RangeBTreeTest, NegativeOffsetsCompareSigned)
{
    set->AddRangeNoOverlap(-100, 50);
    set->AddRangeNoOverlap(-200, 50);
    set->AddRangeNoOverlap(0, 10);
    long start = 0, length = 0;
    EXPECT_EQ(set->MapOffsetToRange(-60, &start, &length), 1);
    EXPECT_EQ((Range{start, length}), (Range{-100, 50}));
    EXPECT_EQ(TreeRanges(), (std::vector<Range>{{-200, 50}, {-100, 50}, {0, 10}}));
}

TEST_F(RangeBTreeTest, RangesStopAtTheLargestOffset)
{
    // 100 bytes from here would pass INT_MAX, so only the 10 bytes from INT_MAX - 9 to INT_MAX are
    // kept.
    set->AddRangeNoOverlap(INT_MAX - 9, 100);
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{INT_MAX - 9, 10}}));
    // This request is cut at INT_MAX as well, which leaves 21 bytes. The top 10 are already held,
    // so the new range has 11 and ends at INT_MAX - 10.
    set->AddRangeNoOverlap(INT_MAX - 20, INT_MAX);
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{INT_MAX - 9, 10}, {INT_MAX - 20, 11}}));
    long start = 0, length = 0;
    EXPECT_EQ(set->MapOffsetToRange(INT_MAX, &start, &length), 1);
    EXPECT_EQ(start, INT_MAX - 9);
    // The cast comes before the addition so that the sum is made in long. As an int, INT_MAX + 1
    // would overflow. The line relies on long being wider than int.
    EXPECT_EQ(set->MapOffsetToRange(long(INT_MAX) + 1, &start, &length), 0);
}

// A length of -5 is counted as a range, yet no offset near 100 or near 100 - 5 maps to it. It
// mustn't hide bytes from a later addition either: after 0..199 is added, offsets on both sides of
// 100 are found.
TEST_F(RangeBTreeTest, NegativeLengthIsKeptAndCoversNothing)
{
    set->AddRangeNoOverlap(100, -5);
    EXPECT_EQ(set->GetSize(), 1);
    long start = 0, length = 0;
    for (long offset : {94L, 95L, 99L, 100L})
        EXPECT_EQ(set->MapOffsetToRange(offset, &start, &length), 0) << offset;
    set->AddRangeNoOverlap(0, 200);
    for (long offset : {0L, 99L, 100L, 199L})
        EXPECT_EQ(set->MapOffsetToRange(offset, &start, &length), 1) << offset;
}

// The cut 150..249 takes the end of the first range and the beginning of the second. Something is
// left of each, so the count stays at 2.
TEST_F(RangeBTreeTest, RemovingAcrossTwoRangesShrinksBoth)
{
    set->AddRangeNoOverlap(100, 100);
    set->AddRangeNoOverlap(200, 100);
    EXPECT_EQ(set->RemovePartialRange(150, 100), 1);
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{100, 50}, {250, 50}}));
    EXPECT_EQ(set->GetSize(), 2);
}

// Cutting 120..129 out of 100..199 leaves 100..119 and 130..199. The upper piece is linked right
// behind the lower one, ahead of the entry at 500, not at the list's end. Tag 4 stays with the
// upper piece, which holds the old last byte, and the lower piece falls back to -1.
TEST_F(RangeBTreeTest, RemovingFromTheMiddleSplits)
{
    set->AddRangeNoOverlap(100, 100, 4);
    set->AddRangeNoOverlap(500, 100);
    set->RemovePartialRange(120, 10);
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{100, 20}, {130, 70}, {500, 100}}));
    EXPECT_EQ(set->GetSize(), 3);
    EXPECT_EQ(TagAt(100), -1);
    EXPECT_EQ(TagAt(130), 4);
}

TEST_F(RangeBTreeTest, RemovingAWholeRangeMarksItRemoved)
{
    set->AddRangeNoOverlap(0, 50);
    set->AddRangeNoOverlap(100, 100);
    set->RemovePartialRange(100, 100);
    EXPECT_EQ(set->GetSize(), 1);
    // The list keeps the entry, marked and empty; the tree lets it go.
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{0, 50}, {100, 0}}));
    // The range at 100 was added last, so its marked entry is the list's tail.
    const RCPtr<CRangeNode> entry = RangesProbe::tail(RangesProbe::list(set));
    EXPECT_EQ(RangesProbe::removed(entry.operator->()), 1);
    EXPECT_EQ(TreeRanges(), (std::vector<Range>{{0, 50}}));
    long start = 0, length = 0;
    EXPECT_EQ(set->MapOffsetToRange(150, &start, &length), 0);
    // A tree node left at 100 could break this answer into 50..99 and 100..299. A single stretch
    // shows that none is in the way.
    EXPECT_EQ(Misses(0, 300), (std::vector<Range>{{50, 250}}));  // one stretch
}

TEST_F(RangeBTreeTest, RemovedBytesCanBeAddedAgain)
{
    set->AddRangeNoOverlap(100, 100);
    set->RemovePartialRange(100, 100);
    set->AddRangeNoOverlap(100, 100);
    EXPECT_EQ(set->GetSize(), 1);
    long start = 0, length = 0;
    EXPECT_EQ(set->MapOffsetToRange(150, &start, &length), 1);
    EXPECT_EQ((Range{start, length}), (Range{100, 100}));
}

// A range cut away whole leaves no trace in the tree that could split a
// later stretch.
TEST_F(RangeBTreeTest, StretchAcrossARemovedRangeBecomesOneRange)
{
    const struct {
        Range added, removed, addedAfter;
    } cases[] = {
        {{499, 32}, {499, 43}, {460, 72}},  // the removal reaches past the range
        {{499, 32}, {499, 32}, {460, 72}},  // exactly the range
        {{100, 10}, {90, 30}, {95, 10}},    // the new stretch starts before the old one
        {{100, 10}, {100, 10}, {105, 20}},  // and starts inside it
    };
    for (const auto& c : cases) {
        // Adds the case's three ranges to each failure message, since the assertions below are
        // shared by all the cases.
        SCOPED_TRACE(testing::Message() << c.added << " " << c.removed << " " << c.addedAfter);
        set->EmptyAll();
        set->AddRangeNoOverlap(c.added.start, c.added.length);
        set->RemovePartialRange(c.removed.start, c.removed.length);
        // Fatal, because the rest of the case is only meaningful when the removal left no live
        // range behind.
        ASSERT_EQ(set->GetSize(), 0);
        set->AddRangeNoOverlap(c.addedAfter.start, c.addedAfter.length);
        EXPECT_EQ(set->GetSize(), 1);
        EXPECT_EQ(TreeRanges(), (std::vector<Range>{c.addedAfter}));
        long start = 0, length = 0;
        // Looks up the last byte of the new stretch, 460 + 72 - 1 = 531 in the first case. It must
        // map to the whole stretch, not to a piece of it.
        EXPECT_EQ(set->MapOffsetToRange(c.addedAfter.start + c.addedAfter.length - 1, &start, &length), 1);
        EXPECT_EQ((Range{start, length}), c.addedAfter);
        EXPECT_EQ(RangesProbe::checkTree(set), "");
    }
}

// Offset 150 lies inside the held range, so a zero or negative length mustn't split it there. The
// last removal has a real length but lies wholly beyond 100..199.
TEST_F(RangeBTreeTest, RemovingNothingChangesNothing)
{
    set->AddRangeNoOverlap(100, 100);
    for (long length : {0L, -1L, -50L}) {
        set->RemovePartialRange(150, length);
        EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{100, 100}})) << length;
    }
    set->RemovePartialRange(300, 10);
    EXPECT_EQ(RangesProbe::entries(set), (std::vector<Range>{{100, 100}}));
}

// With 20..29, 100..199 and 250..259 held, the gaps in 0..299 come out ascending although 20 was
// added last. A request lying inside one range gives an empty list. The final count shows that
// asking added nothing.
TEST_F(RangeBTreeTest, MissListHasTheUncoveredStretchesInOrder)
{
    EXPECT_EQ(Misses(0, 300), (std::vector<Range>{{0, 300}}));
    set->AddRangeNoOverlap(100, 100);
    EXPECT_EQ(Misses(0, 300), (std::vector<Range>{{0, 100}, {200, 100}}));
    EXPECT_EQ(Misses(120, 50), std::vector<Range>{});
    set->AddRangeNoOverlap(250, 10);
    set->AddRangeNoOverlap(20, 10);
    EXPECT_EQ(Misses(0, 300), (std::vector<Range>{{0, 20}, {30, 70}, {200, 50}, {260, 40}}));
    EXPECT_EQ(set->GetSize(), 3);
}

// Ascending starts would turn an unbalanced tree into a chain of 5000 nodes. The red-black bound
// of 2 * log2(n + 1) is about 24.6 here, so a height of up to 24 passes. Touching ranges stay
// apart, so the tree really has n nodes.
TEST_F(RangeBTreeTest, AscendingRangesKeepTheTreeShallow)
{
    const int n = 5000;
    for (int i = 0; i < n; ++i)
        set->AddRangeNoOverlap(i * 10L, 10);
    EXPECT_EQ(RangesProbe::checkTree(set), "");
    EXPECT_LE(RangesProbe::height(set), 2 * std::log2(n + 1.0));
}

// Random additions checked after each one against a byte map of the domain.
class RangeBTreeRandomTest : public RangeBTreeTest, public ::testing::WithParamInterface<unsigned> {};

// The model gives each byte the index of the range that owns it. Ranges are only added here, so a
// byte's owner never changes and the model can predict exact boundaries, list order and tags.
TEST_P(RangeBTreeRandomTest, MatchesAByteMapAfterEveryAddition)
{
    constexpr long domain = 3000;
    std::vector<int> owner(domain, -1); // index into expected, per byte
    std::vector<Range> expected;        // in the order they were added
    std::vector<long> tags;
    std::mt19937 rng(GetParam());
    // The largest start is 2799 and the largest length 200, so start + length is at most 2999.
    // Even the byte just past a request is a valid index into the map.
    std::uniform_int_distribution<long> startDist(0, domain - 201), lengthDist(1, 200);

    for (int round = 0; round < 400; ++round) {
        const long start = startDist(rng), length = lengthDist(rng);
        // Model: each uncovered stretch becomes a range, in ascending order.
        for (long b = start; b < start + length;) {
            if (owner[b] >= 0) {
                ++b;
                continue;
            }
            // The stretch takes the index that the push_back below will fill, so the bytes must be
            // marked before expected grows.
            long e = b;
            while (e < start + length && owner[e] < 0)
                owner[e++] = static_cast<int>(expected.size());
            expected.push_back({b, e - b});
            tags.push_back(-1);
            b = e;
        }
        // Every byte of the request has an owner by now, so this index is valid. The owner may be
        // an older range, which then loses its former tag.
        tags[owner[start + length - 1]] = round;
        set->AddRangeNoOverlap(start, length, round);

        ASSERT_EQ(RangesProbe::checkTree(set), "") << "round " << round;
        ASSERT_EQ(set->GetSize(), static_cast<int32_t>(expected.size()));
        ASSERT_EQ(RangesProbe::entries(set), expected) << "round " << round;
        // Tries the first and last byte of the request and the neighbour on either side, where a
        // wrong boundary would show. Neighbours outside the domain have no entry in the map.
        for (long offset : {start, start + length - 1, start - 1, start + length}) {
            if (offset < 0 || offset >= domain)
                continue;
            long s = -1, l = -1;
            const int16_t found = set->MapOffsetToRange(offset, &s, &l);
            ASSERT_EQ(found, owner[offset] >= 0 ? 1 : 0) << offset;
            if (found) {
                ASSERT_EQ((Range{s, l}), expected[owner[offset]]) << offset;
            }
        }
    }
    // Each tag depends on the last request that ended in its range, so one comparison at the end
    // covers the effect of all the rounds.
    for (const TreeEntry& e : RangesProbe::inOrder(set))
        EXPECT_EQ(e.tag, tags[owner[e.start]]) << e.start;
    for (long offset = 0; offset < domain; ++offset) {
        long s = -1, l = -1;
        ASSERT_EQ(set->MapOffsetToRange(offset, &s, &l), owner[offset] >= 0 ? 1 : 0) << offset;
    }
}

// Removals cut ranges apart, so this model records only whether a byte is covered, not which range
// holds it. The set's tree, pairs and lookups are then compared with each other and with that map
// after every round.
TEST_P(RangeBTreeRandomTest, AdditionsAndRemovalsMatchAByteMap)
{
    constexpr long domain = 2000;
    std::vector<bool> covered(domain, false);
    std::mt19937 rng(GetParam());
    std::uniform_int_distribution<long> startDist(0, domain - 151), lengthDist(1, 150), coin(0, 2);

    for (int round = 0; round < 300; ++round) {
        const long start = startDist(rng), length = lengthDist(rng);
        // One draw in three removes, so coverage tends to grow while cuts still occur often.
        const bool remove = coin(rng) == 0;
        if (remove)
            set->RemovePartialRange(start, length);
        else
            set->AddRangeNoOverlap(start, length);
        std::fill(covered.begin() + start, covered.begin() + start + length, !remove);

        ASSERT_EQ(RangesProbe::checkTree(set), "") << "round " << round;
        std::vector<Range> live;
        for (const TreeEntry& e : RangesProbe::inOrder(set))
            if (!e.removed)
                live.push_back({e.start, e.length});
        ASSERT_EQ(set->GetSize(), static_cast<int32_t>(live.size())) << "round " << round;
        const int32_t* pairs = set->GetBlockPairs();
        std::vector<Range> paired;
        for (int32_t i = 0; i < set->GetSize(); ++i)
            paired.push_back({pairs[2 * i], pairs[2 * i + 1]});
        // The pairs follow the list's order and live follows the tree's, so the pairs are sorted
        // by start before the two are compared.
        std::sort(paired.begin(), paired.end(),
                  [](const Range& a, const Range& b) { return a.start < b.start; });
        ASSERT_EQ(paired, live) << "round " << round;
        for (long offset = 0; offset < domain; ++offset) {
            long s = -1, l = -1;
            const int16_t found = set->MapOffsetToRange(offset, &s, &l);
            ASSERT_EQ(found, covered[offset] ? 1 : 0) << "round " << round << " offset " << offset;
            if (found) {
                // The exact piece isn't predicted. It's enough that the range returned contains
                // the offset and that the map has every byte of it covered.
                ASSERT_TRUE(s <= offset && offset < s + l) << offset;
                ASSERT_TRUE(std::all_of(covered.begin() + s, covered.begin() + s + l, [](bool b) { return b; }));
            }
        }
    }
}

// Each addition, between removals, makes exactly one range of every stretch
// of its bytes that no range covers.
TEST_P(RangeBTreeRandomTest, AdditionsAfterRemovalsMakeOneRangePerStretch)
{
    constexpr long domain = 2000;
    std::vector<bool> covered(domain, false);
    std::mt19937 rng(GetParam());
    std::uniform_int_distribution<long> startDist(0, domain - 151), lengthDist(1, 150), coin(0, 2);

    for (int round = 0; round < 400; ++round) {
        const long start = startDist(rng), length = lengthDist(rng);
        const bool remove = coin(rng) == 0;
        const int32_t before = set->GetSize();
        if (remove) {
            set->RemovePartialRange(start, length);
        } else {
            int32_t stretches = 0;
            // A byte opens a stretch when it is uncovered and is either the first of the request
            // or preceded by a covered byte. For 10..19 with 13..14 covered, bytes 10 and 15
            // count, giving 2. Testing b == start first also keeps b - 1 from reaching below 0.
            for (long b = start; b < start + length; ++b)
                stretches += !covered[b] && (b == start || covered[b - 1]);
            set->AddRangeNoOverlap(start, length);
            ASSERT_EQ(set->GetSize(), before + stretches) << "round " << round;
        }
        // The map is updated only after the stretches are counted, because the count needs the
        // coverage from before the addition.
        std::fill(covered.begin() + start, covered.begin() + start + length, !remove);
        ASSERT_EQ(RangesProbe::checkTree(set), "") << "round " << round;
        // Equal sizes mean that the tree holds no node for a range that was removed whole.
        ASSERT_EQ(static_cast<int32_t>(TreeRanges().size()), set->GetSize()) << "round " << round;
    }
}

// Each of the three parameterised tests runs once per seed, and the seed is the parameter, so a
// failing run can be repeated by its name.
INSTANTIATE_TEST_SUITE_P(Seeds, RangeBTreeRandomTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

} // namespace
