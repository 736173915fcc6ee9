/*
 * Checks the reference counting of RCObject and RCPtr by watching two things: the count, read
 * through RangesProbe, and the number of live Counted objects. Pointers are made, copied, assigned
 * and dropped, and the tests follow when the pointee is shared, copied or deleted. Objects marked
 * unshareable, failing copies and chains of range nodes cover the less usual paths.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "RCObject.h"
#include "Ranges.h"
#include "RangesProbe.h"

namespace {

// A counted object that tracks how many of its kind are alive.
struct Counted : RCObject {
    static int live;
    int value;
    explicit Counted(int v = 0) : value(v) { ++live; }
    // Copies are counted too, because their destructor lowers the count as well; otherwise the
    // copies that RCPtr makes would drive it below zero.
    Counted(const Counted& other) : RCObject(other), value(other.value) { ++live; }
    Counted& operator=(const Counted& other)
    {
        // The base assignment runs as in an ordinary derived class, so the tests can show that it
        // leaves the count and the flag alone.
        RCObject::operator=(other);
        value = other.value;
        return *this;
    }
    ~Counted() override { --live; }
};
int Counted::live = 0;

// Copying always fails.
struct CopyThrows : RCObject {
    CopyThrows() = default;
    CopyThrows(const CopyThrows&) : RCObject() { throw std::runtime_error("no copy"); }
};

// The live count is static and outlasts each test. It is reset first and must be back at 0 after
// the test's locals are gone, so a leaked or twice-deleted object fails any test here.
class RCObjectTest : public ::testing::Test {
protected:
    void SetUp() override { Counted::live = 0; }
    void TearDown() override { EXPECT_EQ(Counted::live, 0); }
};

int32_t Count(const RCObject* o)
{
    return RangesProbe::refCount(o);
}

TEST_F(RCObjectTest, NewObjectIsUnreferencedAndShareable)
{
    Counted c;
    EXPECT_EQ(Count(&c), 0);
    EXPECT_TRUE(c.isShareable());
    EXPECT_FALSE(c.isShared());
}

TEST_F(RCObjectTest, OnePointerCountsOnceAndItsReleaseDeletes)
{
    Counted* raw = new Counted;
    {
        RCPtr<Counted> p(raw);
        EXPECT_EQ(Count(raw), 1);
        // The count goes from 1 to 2 and back to 1. It does not reach 0, so the object survives.
        raw->addReference();
        raw->removeReference();
        EXPECT_EQ(Count(raw), 1);
        EXPECT_EQ(Counted::live, 1);
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST_F(RCObjectTest, PinOutlivesEveryPointer)
{
    Counted* raw = new Counted;
    // This reference belongs to no pointer. The temporary RCPtr raises the count to 2 and drops it
    // to 1, so only the removal below deletes the object.
    raw->addReference();
    { RCPtr<Counted> p(raw); }
    EXPECT_EQ(Counted::live, 1);
    EXPECT_EQ(Count(raw), 1);
    raw->removeReference();
    EXPECT_EQ(Counted::live, 0);
}

TEST_F(RCObjectTest, IsSharedFromTwoReferences)
{
    const struct {
        int refs;
        bool shared;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const auto& c : cases) {
        // The object is on the stack, so its references are not removed: taking away the last one
        // would delete it.
        Counted obj;
        for (int i = 0; i < c.refs; ++i)
            obj.addReference();
        EXPECT_EQ(obj.isShared(), c.shared) << c.refs << " references";
    }
}

TEST_F(RCObjectTest, CopyStartsUnreferencedAndShareable)
{
    Counted source(5);
    source.addReference();
    source.addReference();
    source.markUnshareable();
    // The source has two references and is unshareable, yet neither state belongs to its value, so
    // the copy takes over neither.
    Counted copy(source);
    EXPECT_EQ(Count(&copy), 0);
    EXPECT_TRUE(copy.isShareable());
    EXPECT_EQ(Count(&source), 2);
    EXPECT_FALSE(source.isShareable());
}

TEST_F(RCObjectTest, AssignmentLeavesCountsAndFlags)
{
    Counted a(1), b(2);
    a.addReference();
    b.markUnshareable();
    a = b;
    EXPECT_EQ(a.value, 2);
    EXPECT_EQ(Count(&a), 1);
    EXPECT_TRUE(a.isShareable());
    EXPECT_EQ(Count(&b), 0);
    EXPECT_FALSE(b.isShareable());
}

TEST_F(RCObjectTest, SelfAssignmentAndSamePointeeChangeNoCount)
{
    RCPtr<Counted> p(new Counted);
    RCPtr<Counted> q(p);
    EXPECT_EQ(RangesProbe::refCount(p), 2);
    // The reference makes the next statement a true self-assignment without writing p = p.
    RCPtr<Counted>& alias = p;
    p = alias;
    EXPECT_EQ(RangesProbe::refCount(p), 2);
    p = q;
    q = p;
    EXPECT_EQ(RangesProbe::refCount(p), 2);
    EXPECT_EQ(Counted::live, 1);
}

TEST_F(RCObjectTest, AssignmentMovesTheReference)
{
    Counted* first = new Counted(1);
    RCPtr<Counted> p(first);
    RCPtr<Counted> q(new Counted(2));
    // p held the only reference to the first object, so that one is deleted, and the second now
    // counts both p and q.
    p = q;
    EXPECT_EQ(Counted::live, 1);
    EXPECT_EQ(p->value, 2);
    EXPECT_EQ(RangesProbe::refCount(q), 2);
}

TEST_F(RCObjectTest, EmptyPointerReleasesNothing)
{
    RCPtr<Counted> held(new Counted);
    {
        RCPtr<Counted> empty;
        RCPtr<Counted> other;
        empty = other;
        // The empty pointer has no old pointee to release and simply adds a second reference to
        // the held object.
        empty = held;
        EXPECT_EQ(RangesProbe::refCount(held), 2);
    }
    EXPECT_EQ(RangesProbe::refCount(held), 1);
    held = RCPtr<Counted>();
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(held.operator->(), nullptr);
}

TEST_F(RCObjectTest, UnshareablePointeeIsCopied)
{
    Counted original(7);
    original.markUnshareable();
    // Pointing at an unshareable object makes p own a heap copy. The original stays unreferenced,
    // which matters here because it is on the stack and must not be deleted by a pointer.
    RCPtr<Counted> p(&original);
    EXPECT_NE(p.operator->(), &original);
    EXPECT_EQ(p->value, 7);
    EXPECT_EQ(RangesProbe::refCount(p), 1);
    EXPECT_TRUE(p->isShareable());
    EXPECT_EQ(Count(&original), 0);
}

TEST_F(RCObjectTest, UnshareableRangeNodeCopyIsDetached)
{
    RCPtr<CRangeNode> neighbour(new CRangeNode(0, 10));
    CRangeNode node(10, 20);
    node.setNext(neighbour);
    node.markUnshareable();
    {
        RCPtr<CRangeNode> p(&node);
        EXPECT_NE(p.operator->(), &node);
        EXPECT_EQ(p->getStart(), 10);
        EXPECT_EQ(p->getLength(), 20);
        EXPECT_TRUE(p->getNext() == RCPtr<CRangeNode>());
        // The two references are the local pointer and the link in node. A copied link would have
        // made it 3.
        EXPECT_EQ(RangesProbe::refCount(neighbour), 2);
    }
    node.setNext(RCPtr<CRangeNode>());
    EXPECT_EQ(RangesProbe::refCount(neighbour), 1);
}

TEST_F(RCObjectTest, FailedCopyLeavesPointerAsItWas)
{
    CopyThrows* kept = new CopyThrows;
    RCPtr<CopyThrows> p(kept);
    RCPtr<CopyThrows> other(new CopyThrows);
    other->markUnshareable();
    // The copy fails before p lets go of its old pointee, so p still holds kept with a count of 1.
    // An assignment that released first would have deleted it.
    EXPECT_THROW(p = other, std::runtime_error);
    EXPECT_EQ(p.operator->(), kept);
    EXPECT_EQ(RangesProbe::refCount(p), 1);
    EXPECT_EQ(RangesProbe::refCount(other), 1);
    // Construction meets the same failure, and the source again keeps its count.
    EXPECT_THROW(RCPtr<CopyThrows> copy(other), std::runtime_error);
    EXPECT_EQ(RangesProbe::refCount(other), 1);
}

TEST_F(RCObjectTest, UncopyableUnshareablePointeeThrows)
{
    CRangeList* list = new CRangeList;
    list->markUnshareable();
    EXPECT_THROW(RCPtr<CRangeList> p(list), std::logic_error);
    EXPECT_EQ(Count(list), 0);
    // The failed pointer never took a reference, so the list still has to be deleted by hand.
    delete list;
}

TEST_F(RCObjectTest, ComparisonIsByAddress)
{
    // Both objects hold the value 0, so a comparison by content would wrongly find a and b equal.
    RCPtr<Counted> a(new Counted), b(new Counted);
    RCPtr<Counted> a2(a);
    EXPECT_TRUE(RCPtr<Counted>() == RCPtr<Counted>());
    EXPECT_TRUE(a == a2);
    EXPECT_FALSE(a != a2);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a != RCPtr<Counted>());
}

TEST_F(RCObjectTest, SteppingAlongAChainFreesWhatIsLeftBehind)
{
    // Each node is held only by the link of the one before it.
    RCPtr<CRangeNode> first(new CRangeNode(0, 1));
    RCPtr<CRangeNode> watched;
    {
        RCPtr<CRangeNode> last = first;
        for (long i = 1; i < 5; ++i) {
            RCPtr<CRangeNode> n(new CRangeNode(i, 1));
            last->setNext(n);
            last = n;
            if (i == 3)
                watched = n;
        }
    }
    // Node 3 is held by watched and by the link in node 2; the loop's own pointers are already
    // gone.
    EXPECT_EQ(RangesProbe::refCount(watched), 2);
    std::vector<long> seen;
    RCPtr<CRangeNode> p = first;
    // Leaves p as the only holder of node 0, so that stepping on can free it.
    first = RCPtr<CRangeNode>();
    while (p != RCPtr<CRangeNode>()) {
        seen.push_back(p->getStart());
        // The next node must be held before the current one is released, since deleting the
        // current node also drops its link. Stepping from node 2 to 3 thus frees node 2 while node
        // 3 lives on.
        p = p->getNext();
    }
    EXPECT_EQ(seen, (std::vector<long>{0, 1, 2, 3, 4}));
    // Node 2, which linked to the watched node, is gone.
    EXPECT_EQ(RangesProbe::refCount(watched), 1);
}

} // namespace
