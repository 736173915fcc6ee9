/*
 * Exercises the linked nodes and the list that owns them, without the tree. Most tests fill a list
 * with known nodes, keep their own pointers to them, and compare links, order and the remembered
 * cursor after each operation. Reference counts and the number of live allocations show whether
 * emptying or destroying the list lets go of everything it held. The cursor is shared by
 * successive getNth calls, so several tests set it on purpose before the step they check.
 */
#include <gtest/gtest.h>

#include <vector>

#include "AllocCounter.h"
#include "Ranges.h"
#include "RangesProbe.h"

namespace {

using NodePtr = RCPtr<CRangeNode>;
// The list and nodes answer with smart pointers, so absence is checked by comparing with this
// empty one.
const NodePtr kNone;

class RangeListTest : public ::testing::Test {
protected:
    // Appends nodes starting at 0, 10, 20, ... of length 10.
    std::vector<NodePtr> Fill(int n)
    {
        // The returned vector holds a reference to each node. A caller that counts allocations has
        // to drop it before the nodes can be freed.
        std::vector<NodePtr> nodes;
        for (int i = 0; i < n; ++i) {
            nodes.push_back(NodePtr(new CRangeNode(10L * i, 10)));
            list->insert(nodes.back());
        }
        return nodes;
    }

    int32_t CursorIndex() const { return RangesProbe::cursorIndex(list.operator->()); }
    NodePtr Cursor() const { return RangesProbe::cursor(list.operator->()); }
    std::vector<Range> Entries() const { return RangesProbe::entries(list.operator->()); }

    RCPtr<CRangeList> list{new CRangeList};
};

TEST(RangeNodeTest, NewNodeHoldsItsRangeAndNoLinks)
{
    NodePtr n(new CRangeNode(-5, 7));
    EXPECT_EQ(n->getStart(), -5);
    EXPECT_EQ(n->getLength(), 7);
    EXPECT_EQ(RangesProbe::removed(n.operator->()), 0);
    EXPECT_TRUE(n->getPrev() == kNone);
    EXPECT_TRUE(n->getNext() == kNone);
    n->setStart(3);
    n->setLength(0);
    EXPECT_EQ(n->getStart(), 3);
    EXPECT_EQ(n->getLength(), 0);
}

// Each outer node has two references while middle links to it: the local pointer and the link.
// Leaving the inner scope destroys middle, and both counts must fall back to 1.
TEST(RangeNodeTest, DestroyingANodeReleasesItsNeighbours)
{
    NodePtr left(new CRangeNode(0, 1)), right(new CRangeNode(2, 1));
    {
        NodePtr middle(new CRangeNode(1, 1));
        middle->setPrev(left);
        middle->setNext(right);
        EXPECT_EQ(RangesProbe::refCount(left), 2);
        EXPECT_EQ(RangesProbe::refCount(right), 2);
    }
    EXPECT_EQ(RangesProbe::refCount(left), 1);
    EXPECT_EQ(RangesProbe::refCount(right), 1);
}

TEST_F(RangeListTest, InsertIntoEmptyListMakesHeadAndTail)
{
    NodePtr n(new CRangeNode(0, 10));
    list->insert(n);
    EXPECT_TRUE(RangesProbe::head(list.operator->()) == n);
    EXPECT_TRUE(RangesProbe::tail(list.operator->()) == n);
    EXPECT_TRUE(n->getPrev() == kNone);
    EXPECT_TRUE(n->getNext() == kNone);
    // n, head, tail and the list's pin.
    EXPECT_EQ(RangesProbe::refCount(n), 4);
}

TEST_F(RangeListTest, InsertAppendsWithBothLinks)
{
    std::vector<NodePtr> nodes = Fill(3);
    EXPECT_TRUE(nodes[0]->getNext() == nodes[1]);
    EXPECT_TRUE(nodes[1]->getPrev() == nodes[0]);
    EXPECT_TRUE(nodes[1]->getNext() == nodes[2]);
    EXPECT_TRUE(nodes[2]->getPrev() == nodes[1]);
    EXPECT_TRUE(RangesProbe::tail(list.operator->()) == nodes[2]);
    EXPECT_EQ(Entries(), (std::vector<Range>{{0, 10}, {10, 10}, {20, 10}}));
}

TEST_F(RangeListTest, EmptyListHasNoEntries)
{
    for (long n : {0L, 1L, 2L, -1L})
        EXPECT_TRUE(list->getNth(n) == kNone) << n;
    list->getNth(0);
    EXPECT_EQ(CursorIndex(), 0);
}

// The order jumps forward and back and repeats an index, so an answer can't depend on where the
// previous call left the cursor.
TEST_F(RangeListTest, GetNthReturnsEachIndexInAnyOrder)
{
    std::vector<NodePtr> nodes = Fill(5);
    for (long i : {3L, 0L, 4L, 2L, 1L, 1L, 3L})
        EXPECT_TRUE(list->getNth(i) == nodes[i]) << i;
}

// Index 3 is one past the three nodes, so the walk stops there with no node. Asking for 4 can get
// no further, and the cursor stays at 3.
TEST_F(RangeListTest, IndexPastTheEndLeavesAnEmptyCursor)
{
    Fill(3);
    EXPECT_TRUE(list->getNth(3) == kNone);
    EXPECT_EQ(CursorIndex(), 3);
    EXPECT_TRUE(Cursor() == kNone);
    EXPECT_TRUE(list->getNth(4) == kNone);
    EXPECT_EQ(CursorIndex(), 3);
}

// A negative index is refused before the cursor moves, so the position from getNth(2) survives
// both calls.
TEST_F(RangeListTest, NegativeIndexLeavesTheCursor)
{
    std::vector<NodePtr> nodes = Fill(3);
    list->getNth(2);
    EXPECT_TRUE(list->getNth(-1) == kNone);
    EXPECT_TRUE(list->getNth(-1000000000000L) == kNone);
    EXPECT_EQ(CursorIndex(), 2);
    EXPECT_TRUE(Cursor() == nodes[2]);
}

TEST_F(RangeListTest, NextIndexStepsFromTheCursor)
{
    std::vector<NodePtr> nodes = Fill(6);
    EXPECT_TRUE(list->getNth(2) == nodes[2]);
    // Skip nodes 1 and 2 from the head: a walk from the head would now find
    // node 5 at index 3, the cursor finds node 3.
    nodes[0]->setNext(nodes[3]);
    const bool fromCursor = list->getNth(3) == nodes[3];
    // Puts the link back before anything is checked, so the list is whole again when the fixture
    // destroys it. The result was stored first for this reason.
    nodes[0]->setNext(nodes[1]);
    EXPECT_TRUE(fromCursor);
    EXPECT_EQ(CursorIndex(), 3);
}

TEST_F(RangeListTest, InsertAfterLinksInTheMiddle)
{
    std::vector<NodePtr> nodes = Fill(3);
    NodePtr extra(new CRangeNode(5, 5));
    list->insertAfter(nodes[0], extra);
    EXPECT_EQ(Entries(), (std::vector<Range>{{0, 10}, {5, 5}, {10, 10}, {20, 10}}));
    EXPECT_TRUE(extra->getPrev() == nodes[0]);
    EXPECT_TRUE(extra->getNext() == nodes[1]);
    EXPECT_TRUE(nodes[1]->getPrev() == extra);
    EXPECT_TRUE(RangesProbe::tail(list.operator->()) == nodes[2]);
}

TEST_F(RangeListTest, InsertAfterTheTailMakesANewTail)
{
    std::vector<NodePtr> nodes = Fill(2);
    NodePtr extra(new CRangeNode(100, 1));
    list->insertAfter(nodes[1], extra);
    EXPECT_TRUE(RangesProbe::tail(list.operator->()) == extra);
    // A plain insert appends behind the tail, so it lands after extra only if insertAfter really
    // moved the tail.
    NodePtr last(new CRangeNode(200, 1));
    list->insert(last);
    EXPECT_TRUE(extra->getNext() == last);
    EXPECT_EQ(Entries(), (std::vector<Range>{{0, 10}, {10, 10}, {100, 1}, {200, 1}}));
}

// Inserting behind node 0 moves node 2 from index 2 to index 3. A cursor still saying index 2 for
// that node would make later lookups wrong by one, so it has to be reset.
TEST_F(RangeListTest, InsertAfterForgetsTheCursor)
{
    std::vector<NodePtr> nodes = Fill(4);
    list->getNth(2);
    NodePtr extra(new CRangeNode(5, 5));
    list->insertAfter(nodes[0], extra);
    EXPECT_EQ(CursorIndex(), 0);
    EXPECT_TRUE(list->getNth(3) == nodes[2]);
    EXPECT_TRUE(list->getNth(4) == nodes[3]);
}

TEST_F(RangeListTest, EmptyOnAnEmptyListResetsTheCursor)
{
    list->getNth(0);
    list->empty();
    EXPECT_EQ(CursorIndex(), 0);
    EXPECT_TRUE(Cursor() == kNone);
}

TEST_F(RangeListTest, EmptyFreesEveryNodeHeldByNothingElse)
{
    NodePtr kept;
    // Taken before any node exists. The inner block then drops the vector, leaving the list, the
    // links and kept as the holders.
    const long before = LiveAllocations();
    {
        std::vector<NodePtr> nodes = Fill(50);
        kept = nodes[20];
    }
    // Puts the cursor on a node, so that empty() has one more reference to let go of.
    list->getNth(7);
    list->empty();
    // Read into a variable before the expectations run, so that nothing they allocate can enter
    // the count.
    const long after = LiveAllocations();
    EXPECT_EQ(after, before + 1); // only the kept node
    EXPECT_EQ(RangesProbe::refCount(kept), 1);
    EXPECT_TRUE(kept->getPrev() == kNone);
    EXPECT_TRUE(kept->getNext() == kNone);
    EXPECT_TRUE(Entries().empty());
    EXPECT_TRUE(list->getNth(0) == kNone);
}

TEST_F(RangeListTest, EmptiedListCanBeFilledAgain)
{
    Fill(3);
    list->empty();
    Fill(2);
    EXPECT_EQ(Entries(), (std::vector<Range>{{0, 10}, {10, 10}}));
}

TEST_F(RangeListTest, DestroyingAListEmptiesIt)
{
    Fill(10);
    NodePtr kept = list->getNth(4);
    const long before = LiveAllocations();
    // Replaces the only pointer to the list, which destroys it. The kept node must come out with
    // no link to its old neighbours.
    list = RCPtr<CRangeList>();
    EXPECT_EQ(LiveAllocations(), before - 10); // the list and the other nine nodes
    EXPECT_EQ(RangesProbe::refCount(kept), 1);
    EXPECT_TRUE(kept->getNext() == kNone);
}

// A node releases its neighbours when destroyed, so simply dropping the head could nest 200000
// destructors and exhaust the stack. Finishing at all is part of what is tested. Fill's returned
// vector is discarded at once, so the list alone keeps the nodes alive.
TEST_F(RangeListTest, LongListEmptiesWithoutDeepRecursion)
{
    const long before = LiveAllocations();
    Fill(200000);
    list->empty();
    EXPECT_EQ(LiveAllocations(), before);
}

} // namespace
