// Functions of the stream code that need neither X nor a viewer: the value
// queue, range lists, the lone-range split, the Content-Range header and
// the corrupt-URL list.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFXStreamsInternal.h"
#include "Queue.h"
#include "StreamBrowser.h"

#include <climits>
#include <string>
#include <vector>

namespace {

class StreamPureTest : public ::testing::Test {
protected:
    // Runs after each test body, so a test has to free its queues and lists itself; a block still
    // counted here fails the test.
    void TearDown() override { EXPECT_EQ(browser_.liveBlocks, 0); }

    // A list in browser memory from (offset, length) pairs.
    static _t_PDFXRange* List(const StreamBrowser::Ranges& ranges)
    {
        _t_PDFXRange* first = nullptr;
        // Walks backwards because each new node goes in front of the list built so far. For
        // {0,10}, {50,5} the node for 50 is made first and the one for 0 then points to it.
        for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
            _t_PDFXRange range = {it->first, it->second, nullptr};
            first = CopyRangeListNode(&range, first);
        }
        return first;
    }

    static StreamBrowser::Ranges Pairs(const _t_PDFXRange* list)
    {
        // Follows the next pointers, so it serves lists in browser memory and linked arrays alike;
        // a null list gives an empty vector.
        StreamBrowser::Ranges pairs;
        for (; list; list = list->next)
            pairs.emplace_back(list->offset, list->length);
        return pairs;
    }

    // Counts the blocks in use and limits allocations through allocsLeft: 0 makes the next one
    // fail, 2 lets two through, and -1 lifts the limit.
    StreamBrowser browser_;
};

// ---- Value queue ----

TEST_F(StreamPureTest, QueueHandsValuesOutInOrder)
{
    ValueQueue* queue = CreateQueue();
    ASSERT_NE(queue, nullptr);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(EnQueue(queue, &a), 1);
    EXPECT_EQ(EnQueue(queue, &b), 1);
    EXPECT_EQ(EnQueue(queue, &c), 1);
    EXPECT_EQ(GetQueueLength(queue), 3u);
    void* value = nullptr;
    // The queue holds the pointers themselves, so the comparison is of addresses and not of the
    // numbers 1, 2 and 3.
    for (int* expected : {&a, &b, &c}) {
        ASSERT_EQ(DeQueue(queue, &value), 1);
        EXPECT_EQ(value, expected);
    }
    // Taking the last value must reset both ends; a tail left behind would still point at a
    // removed node.
    EXPECT_EQ(queue->head, nullptr);
    EXPECT_EQ(queue->tail, nullptr);
    EXPECT_EQ(queue->count, 0u);
    DestroyQueue(queue);
}

TEST_F(StreamPureTest, EmptyQueueLeavesTheOutArgumentAlone)
{
    ValueQueue* queue = CreateQueue();
    ASSERT_NE(queue, nullptr);
    int marker = 0;
    // Starts as a non-null pointer, so that an out argument set to null would be told apart from
    // one left untouched.
    void* value = &marker;
    EXPECT_EQ(DeQueue(queue, &value), 0);
    EXPECT_EQ(value, &marker);
    DestroyQueue(queue);
}

TEST_F(StreamPureTest, QueueStaysUnchangedWhenNoNodeCanBeMade)
{
    ValueQueue* queue = CreateQueue();
    ASSERT_NE(queue, nullptr);
    int a = 1;
    ASSERT_EQ(EnQueue(queue, &a), 1);
    // With no allocation left EnQueue has to return 0 and keep the one node already queued, which
    // is why head and tail must still be equal below.
    browser_.allocsLeft = 0;
    EXPECT_EQ(EnQueue(queue, &a), 0);
    browser_.allocsLeft = -1;
    EXPECT_EQ(GetQueueLength(queue), 1u);
    EXPECT_EQ(queue->head, queue->tail);
    ClearQueue(queue);
    EXPECT_EQ(GetQueueLength(queue), 0u);
    EXPECT_EQ(EnQueue(queue, &a), 1);  // usable again after a clear
    // One value is still queued here, so DestroyQueue has to release that node too or TearDown
    // finds a live block. The value is a local variable and stays the caller's.
    DestroyQueue(queue);
}

TEST_F(StreamPureTest, NoQueueWithoutMemory)
{
    browser_.allocsLeft = 0;
    EXPECT_EQ(CreateQueue(), nullptr);
}

// ---- Range lists ----

TEST_F(StreamPureTest, CopyKeepsTheOrderAndCountMatches)
{
    // The negative offset has to come through the copy unchanged, like any other.
    _t_PDFXRange* list = List({{0, 10}, {50, 5}, {-20, 20}});
    _t_PDFXRange* copy = CopyRangeList(list);
    EXPECT_EQ(Pairs(copy), (StreamBrowser::Ranges{{0, 10}, {50, 5}, {-20, 20}}));
    // The copy has nodes of its own, which is why both lists are deleted separately below.
    EXPECT_NE(copy, list);
    EXPECT_EQ(GetNumRanges(copy), 3);
    EXPECT_EQ(GetNumRanges(nullptr), 0);
    EXPECT_EQ(CopyRangeList(nullptr), nullptr);
    DeleteRangeList(copy);
    DeleteRangeList(list);
}

TEST_F(StreamPureTest, FailedCopyFreesWhatWasCopied)
{
    _t_PDFXRange* list = List({{0, 10}, {50, 5}, {70, 5}});
    const long before = browser_.liveBlocks;
    // Two allocations for three ranges: the copy fails on its last node, and the two nodes already
    // made must be freed before null is returned.
    browser_.allocsLeft = 2;
    EXPECT_EQ(CopyRangeList(list), nullptr);
    browser_.allocsLeft = -1;
    EXPECT_EQ(browser_.liveBlocks, before);
    DeleteRangeList(list);
}

TEST_F(StreamPureTest, CountStopsAtTheLargest16BitValue)
{
    // These nodes belong to the vector, not to browser memory, so they must not go to
    // DeleteRangeList. The last one keeps the null next it was initialised with, which ends the
    // list.
    std::vector<_t_PDFXRange> many(40000);
    for (size_t i = 0; i + 1 < many.size(); ++i)
        many[i].next = &many[i + 1];
    // Cut to 16 bits, 40000 would turn into -25536; the count is held at 32767 instead, while
    // CountRangeList gives the full number.
    EXPECT_EQ(GetNumRanges(many.data()), 32767);
    EXPECT_EQ(CountRangeList(many.data()), 40000u);
}

TEST_F(StreamPureTest, RangesInSequence)
{
    struct Case {
        StreamBrowser::Ranges ranges;
        // Where the last range ends if each range starts exactly where the one before it stops,
        // otherwise 0. {0,10}, {10,5} gives 10 + 5 = 15; a start of 11 leaves a gap and 9
        // overlaps, so both give 0. An empty list gives 0 as well.
        int32_t end;
    };
    const Case cases[] = {
        {{{0, 10}, {10, 5}}, 15},
        {{{0, 10}, {11, 5}}, 0},
        {{{0, 10}, {9, 5}}, 0},
        {{{5, 5}}, 10},
        {{}, 0},
    };
    for (const Case& c : cases) {
        _t_PDFXRange* list = List(c.ranges);
        EXPECT_EQ(RangesInSequence(list), c.end) << c.ranges.size();
        DeleteRangeList(list);
    }
}

TEST_F(StreamPureTest, LoneRangeIsSplitInTwo)
{
    struct Case {
        int32_t offset;
        uint32_t length;
        uint32_t streamEnd;
        StreamBrowser::Ranges halves;  // empty: not split
    };
    // The first half is rounded down: 11 bytes at 1000 become 5 at 1000 and 6 at 1005. Very short
    // ranges still yield two entries, which may overlap: {0,2} in a stream of 3 gives bytes 0-1
    // and 1-2. A stream end of 2 gives no split, while 3 does.
    const Case cases[] = {
        {1000, 10, 5000, {{1000, 5}, {1005, 5}}},
        {1000, 11, 5000, {{1000, 5}, {1005, 6}}},
        {1000, 2, 5000, {{1000, 2}, {1000, 2}}},
        {0, 1, 5000, {{0, 1}, {1, 1}}},
        {0, 2, 3, {{0, 2}, {1, 2}}},
        {1000, 10, 0, {}},  // no length given
        {1000, 10, 2, {}},
    };
    for (const Case& c : cases) {
        _t_PDFXRange range = {c.offset, c.length, nullptr};
        _t_PDFXRange halves[2] = {};
        const bool split = SplitLoneRange(range, c.streamEnd, halves);
        EXPECT_EQ(split, !c.halves.empty()) << c.offset << "," << c.length << " of " << c.streamEnd;
        if (split) {
            // Pairs follows next, so this also requires the first entry to be linked to the second
            // and the second to end the list. Both live in the local array, so there is nothing to
            // free.
            EXPECT_EQ(Pairs(halves), c.halves) << c.offset << "," << c.length;
        }
    }
}

TEST_F(StreamPureTest, SeveralRangesAreNotSplit)
{
    _t_PDFXRange second = {20, 10, nullptr};
    _t_PDFXRange first = {0, 10, &second};
    _t_PDFXRange halves[2] = {};
    // Length and stream end equal those of a case that is split above; the second node is what
    // rules it out here.
    EXPECT_FALSE(SplitLoneRange(first, 5000, halves));
}

// ---- Content-Range header ----

struct HeaderCase {
    std::string chunk;
    ContentRangeKind kind;
    // Offset of the first byte after the header. The prefix up to "bytes " takes 21 bytes,
    // "100-199/5000" 12 and the line ends 4, which makes 37. With only two bytes after the numbers
    // it stops at the chunk size, as in the case with 29.
    uint32_t dataStart;
    long first, last, total;
};

TEST_F(StreamPureTest, ContentRangeHeaders)
{
    const HeaderCase cases[] = {
        {"Content-Range: bytes 100-199/5000\r\n\r\nDATA", ContentRangeKind::Parsed, 37, 100, 199,
         5000},
        {"Content-Range: bytes 100-199/5000\r\n\r\n", ContentRangeKind::Parsed, 37, 100, 199,
         5000},
        // The line ends are taken whatever they are; a short tail is all header.
        {"Content-Range: bytes 0-9/10XYZWdata", ContentRangeKind::Parsed, 31, 0, 9, 10},
        {"Content-Range: bytes 0-9/10\r\n", ContentRangeKind::Parsed, 29, 0, 9, 10},
        {"Content-Range: bytes 1-2/3", ContentRangeKind::HeaderOnly, 0, 0, 0, 0},
        {"Content-Range: bytes ", ContentRangeKind::HeaderOnly, 0, 0, 0, 0},
        {"Content-Range: bytes */5000\r\n\r\nxx", ContentRangeKind::Unparsed, 25, 0, 0, 0},
        {"Content-Range: bytes 100/5000\r\n\r\nxx", ContentRangeKind::Unparsed, 33, 0, 0, 0},
        {"Content-Range: bytes 1-2-3\r\n\r\nxx", ContentRangeKind::Unparsed, 30, 0, 0, 0},
        {"Content-Range: byte", ContentRangeKind::NotHeader, 0, 0, 0, 0},
        {"content-range: bytes 1-2/3\r\n\r\n", ContentRangeKind::NotHeader, 0, 0, 0, 0},
        {"%PDF-1.4 Content-Range: bytes 1-2/3", ContentRangeKind::NotHeader, 0, 0, 0, 0},
        // Numbers at and past the limits of a long read as "%ld" reads them.
        {"Content-Range: bytes -9223372036854775807-9223372036854775807/9\r\n\r\nx",
         ContentRangeKind::Parsed, 67, -9223372036854775807L, 9223372036854775807L, 9},
        {"Content-Range: bytes -9223372036854775808-99999999999999999999/-1\r\n\r\nx",
         ContentRangeKind::Parsed, 69, LONG_MIN, LONG_MAX, -1},
        {"Content-Range: bytes -99999999999999999999-0/0\r\n\r\nx", ContentRangeKind::Parsed, 50,
         LONG_MIN, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        // The reader writes into the buffer it is given, so each case works on a copy.
        std::string chunk = c.chunk;
        ContentRangeHeader header =
            ReadContentRangeHeader(&chunk[0], static_cast<uint32_t>(chunk.size()));
        EXPECT_EQ(header.kind, c.kind) << c.chunk;
        // The other two kinds carry no data offset to compare; their zeros in the table only fill
        // the fields.
        if (c.kind == ContentRangeKind::Parsed || c.kind == ContentRangeKind::Unparsed) {
            EXPECT_EQ(header.dataStart, c.dataStart) << c.chunk;
        }
        if (c.kind == ContentRangeKind::Parsed) {
            EXPECT_EQ(header.first, c.first) << c.chunk;
            EXPECT_EQ(header.last, c.last) << c.chunk;
            EXPECT_EQ(header.total, c.total) << c.chunk;
        }
    }
}

TEST_F(StreamPureTest, LineEndsOfAHeaderBecomeNulBytes)
{
    std::string chunk = "Content-Range: bytes 0-3/4\r\n\r\nabcd";
    ContentRangeHeader header = ReadContentRangeHeader(&chunk[0], static_cast<uint32_t>(chunk.size()));
    ASSERT_EQ(header.kind, ContentRangeKind::Parsed);
    // The explicit length is needed because the literal contains NUL bytes: 26 of header text, 4
    // NULs and 4 of data make 34. Without it the string would end at the first NUL.
    EXPECT_EQ(chunk, std::string("Content-Range: bytes 0-3/4\0\0\0\0abcd", 34));
    std::string plain = "Content-Range: byte and more";
    ReadContentRangeHeader(&plain[0], static_cast<uint32_t>(plain.size()));
    // Text that does not match the prefix must be left as it was, since all of it is data.
    EXPECT_EQ(plain, "Content-Range: byte and more");
}

TEST_F(StreamPureTest, HugeNumbersAreHeldAtTheLimits)
{
    std::string chunk = "Content-Range: bytes 99999999999999999999999-5/-99999999999999999999\r\n\r\nx";
    ContentRangeHeader header = ReadContentRangeHeader(&chunk[0], static_cast<uint32_t>(chunk.size()));
    ASSERT_EQ(header.kind, ContentRangeKind::Parsed);
    // Numbers too large for a long are clamped instead of wrapping, and the 5 between them is
    // still read normally.
    EXPECT_EQ(header.first, LONG_MAX);
    EXPECT_EQ(header.last, 5);
    EXPECT_EQ(header.total, LONG_MIN);
}

// ---- Corrupt-URL list ----

TEST_F(StreamPureTest, CorruptListCountsEachEntryOnce)
{
    const char url[] = "http://example.invalid/doc.pdf";
    EXPECT_FALSE(QueryCorruptServerInfo(url));
    AddCorruptServerInfo(url);
    // Adding the same URL again counts as a second entry, so it takes two removals before the
    // query turns false.
    AddCorruptServerInfo(url);
    AddCorruptServerInfo("http://example.invalid/other.pdf");
    // Only the whole URL matches, with case taken into account: neither DOC.pdf nor the shorter
    // "doc" finds the entry.
    EXPECT_FALSE(QueryCorruptServerInfo("http://example.invalid/DOC.pdf"));
    EXPECT_FALSE(QueryCorruptServerInfo("http://example.invalid/doc"));
    EXPECT_TRUE(QueryCorruptServerInfo(url));
    RemoveCorruptServerInfo(url);
    EXPECT_TRUE(QueryCorruptServerInfo(url));
    RemoveCorruptServerInfo(url);
    EXPECT_FALSE(QueryCorruptServerInfo(url));
    EXPECT_TRUE(QueryCorruptServerInfo("http://example.invalid/other.pdf"));
    // The list is not tied to the fixture, so the last entry is removed to leave nothing behind
    // for other tests.
    RemoveCorruptServerInfo("http://example.invalid/other.pdf");
}

}  // namespace
