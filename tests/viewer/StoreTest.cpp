// The viewer's document store on its own: assembly of pushed bytes by
// offset, the counts it reports, and its bounds.
#include "documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

// Parentheses matter here: a braced list would build a vector of the two values n and value
// instead of n copies.
Bytes Filled(size_t n, uint8_t value)
{
    return Bytes(n, value);
}

// One row of the table: the pushes in arrival order and the state expected after the last one.
// Each push is read from the 40-byte source at its own offset, so offset plus length must stay
// within 40.
struct PushCase {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> pushes;  // offset, length (bytes from a 0..29 sequence)
    int32_t length;
    uint64_t contiguous, stored;
    size_t runs;
    bool complete;
};

void PrintTo(const PushCase& c, std::ostream* out) { *out << c.name; }

class PushOrderTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushOrderTest, RunsAndCountsFollowWhatArrived)
{
    // The factor 7 is odd, so the 40 values all differ even where they wrap past 255, and a byte
    // kept at the wrong offset cannot match by chance.
    Bytes source(40);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 7 + 1);
    Documents docs;
    Stream& s = docs.Open(2, 7);
    s.length = GetParam().length;
    for (auto [offset, length] : GetParam().pushes) {
        std::string why;
        ASSERT_TRUE(docs.Push(s, offset, source.data() + offset, length, why)) << why;
    }
    // Contiguous counts from offset 0 to the first gap, while stored counts every byte held once.
    // With 0..9 and 20..29 pushed they are 10 and 20.
    EXPECT_EQ(s.Contiguous(), GetParam().contiguous);
    EXPECT_EQ(s.stored, GetParam().stored);
    EXPECT_EQ(s.runs.size(), GetParam().runs);
    EXPECT_EQ(s.Complete(), GetParam().complete);
    for (const auto& [start, bytes] : s.runs)
        EXPECT_EQ(bytes, Bytes(source.begin() + long(start), source.begin() + long(start + bytes.size())));
}

// In the bridge row the runs 0..4, 10..14 and 20..24 are joined by a push of 4..20. It overlaps
// the first and last by one byte and swallows the middle one, leaving one run of 25 bytes, still
// short of 30. In the overlap row 16 + 22 = 38 bytes are pushed but only 30 are counted.
INSTANTIATE_TEST_SUITE_P(
    Orders, PushOrderTest,
    ::testing::Values(
        PushCase{"InOrder", {{0, 10}, {10, 10}, {20, 10}}, 30, 30, 30, 1, true},
        PushCase{"Reversed", {{20, 10}, {10, 10}, {0, 10}}, 30, 30, 30, 1, true},
        PushCase{"GapLeftOpen", {{0, 10}, {20, 10}}, 30, 10, 20, 2, false},
        PushCase{"NothingFromTheStart", {{5, 10}}, 30, 0, 10, 1, false},
        PushCase{"OverlapsMerge", {{0, 16}, {8, 22}}, 30, 30, 30, 1, true},
        PushCase{"ContainedPushChangesNothing", {{0, 30}, {5, 5}}, 30, 30, 30, 1, true},
        PushCase{"BridgeJoinsThreeRuns", {{0, 5}, {10, 5}, {20, 5}, {4, 17}}, 30, 25, 25, 1, false},
        PushCase{"TouchingRunsJoin", {{10, 10}, {20, 10}}, -1, 0, 20, 1, false},
        PushCase{"EmptyPushKeepsNothing", {{3, 0}}, 30, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

// The second push covers 5..14, so it rewrites the last five bytes of the first and adds five
// more, 15 in all.
TEST(StoreTest, LaterBytesReplaceEarlierOnes)
{
    Documents docs;
    Stream& s = docs.Open(2, 1);
    std::string why;
    Bytes a = Filled(10, 'a'), b = Filled(10, 'b');
    ASSERT_TRUE(docs.Push(s, 0, a.data(), a.size(), why));
    ASSERT_TRUE(docs.Push(s, 5, b.data(), b.size(), why));
    ASSERT_EQ(s.runs.size(), 1u);
    EXPECT_EQ(std::string(s.runs[0].begin(), s.runs[0].end()), "aaaaabbbbbbbbbb");
}

// Checks the store against a plain model under heavy overlap: 400 pushes of up to 119 bytes land
// on about 2100 offsets. The fixed seed gives the same sequence on every run, so a failure can be
// repeated.
TEST(StoreTest, RandomPushesMatchAByteMap)
{
    std::mt19937 random(12345);
    Documents docs;
    Stream& s = docs.Open(1, 1);
    // A later write to an offset replaces the earlier one, so the map always holds what the store
    // should, and its size is the number of distinct offsets.
    std::map<uint64_t, uint8_t> expected;
    for (int round = 0; round < 400; ++round) {
        uint64_t offset = random() % 2000;
        size_t length = random() % 120;
        Bytes data(length);
        for (uint8_t& b : data)
            b = uint8_t(random());
        std::string why;
        ASSERT_TRUE(docs.Push(s, offset, data.data(), data.size(), why));
        for (size_t i = 0; i < length; ++i)
            expected[offset + i] = data[i];
        // The hash follows the bytes from the start, rewritten ones included.
        const Bytes* front = s.runs.count(0) ? &s.runs[0] : nullptr;
        // Asking only every third round lets several pushes, some over bytes already hashed, pile
        // up between two calls. The front run is looked up with count first, because operator[] on
        // a map would insert an empty run at 0.
        if (round % 3 == 0) {
            ASSERT_EQ(s.Hash(), front ? Fnv1a64(front->data(), front->size()) : Fnv1a64(nullptr, 0)) << round;
        }
    }
    std::map<uint64_t, uint8_t> got;
    uint64_t previousEnd = 0;
    bool first = true;
    for (const auto& [start, bytes] : s.runs) {
        EXPECT_FALSE(bytes.empty());
        // A start equal to the previous end fails too, since touching runs have to be merged.
        if (!first) {
            EXPECT_GT(start, previousEnd) << "runs overlap or touch";
        }
        first = false;
        previousEnd = start + bytes.size();
        for (size_t i = 0; i < bytes.size(); ++i)
            got[start + i] = bytes[i];
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.stored, expected.size());
}

// Follows how far the hash has advanced through the hashed field, next to the value itself.
TEST(StoreTest, SameBytesAgainKeepTheHashAndOthersChangeIt)
{
    Documents docs;
    Stream& s = docs.Open(1, 1);
    Bytes a = Filled(100, 'a'), b = Filled(10, 'b');
    std::string why;
    ASSERT_TRUE(docs.Push(s, 0, a.data(), a.size(), why));
    uint64_t hash = s.Hash();
    EXPECT_EQ(s.hashed, 100u);
    ASSERT_TRUE(docs.Push(s, 40, a.data(), 20, why));  // a range answer of bytes already there
    // Read before Hash is called again, so a push that had thrown the progress away would show
    // here.
    EXPECT_EQ(s.hashed, 100u) << "hashed again";
    EXPECT_EQ(s.Hash(), hash);
    ASSERT_TRUE(docs.Push(s, 120, b.data(), b.size(), why));  // after a gap: nothing to hash yet
    EXPECT_EQ(s.Hash(), hash);
    Bytes bridge = Filled(25, 'b');
    // Covers 95..119: five hashed bytes change, the gap 100..119 closes, and the run now reaches
    // the piece at 120..129.
    ASSERT_TRUE(docs.Push(s, 95, bridge.data(), bridge.size(), why));  // rewrites the end, fills the gap
    Bytes now = Filled(130, 'a');
    std::fill(now.begin() + 95, now.end(), uint8_t('b'));
    EXPECT_EQ(s.Hash(), Fnv1a64(now.data(), now.size()));
    EXPECT_EQ(s.hashed, 130u);
}

// The length has to be set before the first push at offset 0, because the reservation is made from
// it.
TEST(StoreTest, TheStartOfAStreamGetsRoomForItsLengthAtOnce)
{
    Documents docs;
    Stream& s = docs.Open(1, 1);
    s.length = 1 << 20;
    Bytes piece = Filled(4096, 7);
    std::string why;
    ASSERT_TRUE(docs.Push(s, 8192, piece.data(), piece.size(), why));  // a range answer first
    ASSERT_TRUE(docs.Push(s, 0, piece.data(), piece.size(), why));
    ASSERT_GE(s.runs[0].capacity(), size_t(1) << 20);
    const uint8_t* storage = s.runs[0].data();
    // Goes on to 1 MiB in steps of 4096 and on the way runs over the piece already held at 8192,
    // so absorbing a later run must not move the storage either.
    for (uint64_t at = 4096; at < (1u << 20); at += piece.size())
        ASSERT_TRUE(docs.Push(s, at, piece.data(), piece.size(), why));
    ASSERT_EQ(s.runs.size(), 1u);
    EXPECT_EQ(s.runs[0].data(), storage) << "moved while it grew";
    EXPECT_EQ(s.runs[0].capacity(), size_t(1) << 20);
    EXPECT_TRUE(s.Complete());
}

// 64 pushes of 1 MiB fill the first 64 MiB, and the last 4096 bytes go past that mark.
TEST(StoreTest, ByDefaultAStreamMayHoldFarMoreThan64MiB)
{
    Documents docs;
    Stream& s = docs.Open(1, 1);
    s.length = int32_t((64 << 20) + 4096);
    Bytes block = Filled(1 << 20, 3);
    std::string why;
    for (uint64_t at = 0; at < (64u << 20); at += block.size())
        ASSERT_TRUE(docs.Push(s, at, block.data(), block.size(), why)) << at;
    ASSERT_TRUE(docs.Push(s, 64u << 20, block.data(), 4096, why)) << why;
    EXPECT_TRUE(s.Complete());
}

TEST(StoreTest, UnknownLengthIsCompleteOnlyWhenClosedNormallyWithoutGaps)
{
    Documents docs;
    Stream& s = docs.Open(1, 1);
    Bytes data = Filled(8, 1);
    std::string why;
    ASSERT_TRUE(docs.Push(s, 0, data.data(), data.size(), why));
    EXPECT_FALSE(s.Complete()) << "still open";
    s.closed = true;
    s.reason = 1;
    EXPECT_FALSE(s.Complete()) << "closed with a failure";
    s.reason = 0;
    EXPECT_TRUE(s.Complete());
    // A closed stream still takes bytes. These land at 20..27 and leave 8..19 open, which undoes
    // the completeness.
    ASSERT_TRUE(docs.Push(s, 20, data.data(), data.size(), why));
    EXPECT_FALSE(s.Complete()) << "a gap";
}

// The first constructor argument bounds one stream and the second bounds all of them together. A
// refused push must leave both the count and the runs as they were.
TEST(StoreTest, PushesPastTheStreamBoundAreRefusedAndKeepNothing)
{
    Documents docs(100, 1000);
    Stream& s = docs.Open(1, 1);
    Bytes data = Filled(60, 1);
    std::string why;
    ASSERT_TRUE(docs.Push(s, 0, data.data(), data.size(), why));
    EXPECT_FALSE(docs.Push(s, 0x7fffffff, data.data(), data.size(), why));
    EXPECT_EQ(why, "memory-limit");
    EXPECT_EQ(s.stored, 60u);
    EXPECT_EQ(s.runs.size(), 1u);
}

// Each stream stays below its own bound of 100, but 80 + 80 = 160 exceeds the shared 150. The last
// push brings the total to exactly 150, which fits only if the refused one was not counted.
TEST(StoreTest, AllStreamsShareOneBound)
{
    Documents docs(100, 150);
    Bytes data = Filled(80, 1);
    std::string why;
    ASSERT_TRUE(docs.Push(docs.Open(1, 1), 0, data.data(), data.size(), why));
    EXPECT_FALSE(docs.Push(docs.Open(1, 2), 0, data.data(), data.size(), why));
    EXPECT_TRUE(docs.Push(docs.Open(2, 1), 0, data.data(), 70, why)) << "up to the bound is taken";
}

TEST(StoreTest, OwnerLookupFindsTheStreamAnnouncedLast)
{
    Documents docs;
    docs.Open(1, 5).owner = "docstream";
    docs.Open(1, 6).owner = "docstream";
    docs.Open(1, 7).owner = "other";
    ASSERT_NE(docs.FindByOwner(1, "docstream"), nullptr);
    EXPECT_EQ(docs.FindByOwner(1, "docstream")->id, 6u);
    // Opening a known stream again must keep its owner, which is not set a second time here, and
    // make it the latest.
    docs.Open(1, 5);  // announced again
    EXPECT_EQ(docs.FindByOwner(1, "docstream")->id, 5u);
    EXPECT_EQ(docs.FindByOwner(2, "docstream"), nullptr) << "per connection";
}

// No input at all gives the FNV-1a starting value, so a null pointer with length 0 is a valid
// call.
TEST(StoreTest, Fnv1a64OfKnownInputs)
{
    EXPECT_EQ(Hex64(Fnv1a64(nullptr, 0)), "cbf29ce484222325");
    const uint8_t a[] = {'a'};
    EXPECT_EQ(Hex64(Fnv1a64(a, 1)), "af63dc4c8601ec8c");
}

}  // namespace
