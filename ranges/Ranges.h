// Byte-range sets.
//
// A range (start, length) covers the bytes start .. start + length - 1.
// Starts and lengths are 32-bit signed values; the `long` parameters take
// values of that width. Ranges of one set never overlap, and touching ranges
// stay separate. A set (CRangeTree) keeps its ranges twice: in a CRangeList in
// the order they were added, and in a red-black RangeBTree ordered by start,
// which finds the range holding an offset in logarithmic time.
//
// Allocation failures leave as std::bad_alloc; CRangeTree::GetBlockPairs
// throws the unsigned long 0x40000001 when its pair buffer cannot be made.
#pragma once
#include <cstdint>

#include "RCObject.h"

class RangeBTree;
class CRangeTree;

// One byte range, linked into its set's list.
class CRangeNode : public RCObject {
public:
    CRangeNode(long start, long length);
    // A copy has the same range and flag and is in no list.
    CRangeNode(const CRangeNode& other);
    CRangeNode& operator=(const CRangeNode&) = delete;
    ~CRangeNode() override;

    long getStart() const { return start; }
    long getLength() const { return length; }
    void setStart(long value) { start = static_cast<int32_t>(value); }
    void setLength(long value) { length = static_cast<int32_t>(value); }

    RCPtr<CRangeNode> getPrev() const { return prev; }
    RCPtr<CRangeNode> getNext() const { return next; }
    void setPrev(RCPtr<CRangeNode> node) { prev = node; }
    void setNext(RCPtr<CRangeNode> node) { next = node; }

private:
    friend class RangeBTree;
    friend class CRangeTree;
    friend struct RangesProbe;

    int32_t start;
    int32_t length;
    int16_t removed; // 1 once the whole range was cut away
    RCPtr<CRangeNode> prev;
    RCPtr<CRangeNode> next;
};

// Doubly linked list of nodes in insertion order. Each node put in is pinned
// by the list until empty(). getNth keeps the position of its last walk, so
// visiting the indexes 0, 1, 2, ... in turn costs one step each.
class CRangeList : public RCObject {
public:
    CRangeList();
    CRangeList(const CRangeList&) = delete;
    CRangeList& operator=(const CRangeList&) = delete;
    ~CRangeList() override;

    // Appends node, which must be in no list yet.
    void insert(RCPtr<CRangeNode> node);
    // Links node (in no list yet) directly behind after (in this list), and
    // forgets the walk position, which may no longer match its index.
    void insertAfter(RCPtr<CRangeNode> after, RCPtr<CRangeNode> node);
    // The node at 0-based index n, or an empty pointer.
    RCPtr<CRangeNode> getNth(long n);
    // Unlinks and unpins every node.
    void empty();

private:
    friend struct RangesProbe;

    RCPtr<CRangeNode> head;
    RCPtr<CRangeNode> tail;
    RCPtr<CRangeNode> cursor;
    int32_t cursorIndex; // index of the last walk; 0 also means none
};

// Red-black tree of non-overlapping ranges ordered by start. The owning set
// passes its count and list to the calls that change it; every range made
// here is pinned once on the owner's behalf, and the owner drops those pins.
class RangeBTree : public RCObject {
public:
    RangeBTree();
    RangeBTree(const RangeBTree&) = delete;
    RangeBTree& operator=(const RangeBTree&) = delete;
    ~RangeBTree() override;

    // Adds each stretch of the range that no range covers as a new range:
    // into *list behind after (or at the end when after is empty), counted in
    // *count. The range that holds the last byte gets tag. Returns 1.
    int16_t InsertNoOverlap(long start, long length, int32_t* count, RCPtr<CRangeList>* list,
                            RCPtr<CRangeNode> after, long tag);
    // Cuts the range out: ranges shrink, split, or are marked removed; a
    // removed range covers no byte and leaves the tree (its list entry
    // stays). A length below 1 cuts nothing. Returns 1.
    int16_t RemovePartial(long start, long length, int32_t* count, RCPtr<CRangeList>* list);
    // Appends to *missList a new node for each stretch of the range that no
    // range covers, in ascending order. Returns 1.
    int16_t GetMissList(long start, long length, RCPtr<CRangeList>* missList);
    // 1 with the range holding offset; 0, outputs untouched, when none does.
    int16_t MapOffsetToRange(long offset, long* start, long* length);

private:
    friend class CRangeTree;
    friend struct RangesProbe;

    struct Node {
        explicit Node(RCPtr<CRangeNode> r) : range(r) {}
        RCPtr<CRangeNode> range;
        int32_t tag = -1;
        int32_t color = 0; // 0 red, 1 black
        Node* parent = nullptr;
        Node* left = nullptr;
        Node* right = nullptr;
    };

    int16_t RecursiveMapOffsetToRange(Node* node, long offset, long* start, long* length);
    void RecursiveEmpty(Node* node);
    void UpdateChild(Node* oldChild, Node* newChild);
    void FixupAfterInsert(Node* node);
    void Unlink(Node* node);
    void FixupAfterUnlink(Node* child, Node* parent, bool childIsLeft);
    void RotateLeft(Node* node);
    void RotateRight(Node* node);
    void SplitRange(Node* node, int64_t lo, int64_t hi, int32_t* count, RCPtr<CRangeList>* list);

    Node* root;
    RCPtr<CRangeNode> spareRange;
};

// A byte-range set held through RCPtr<CRangeTree>.
class CRangeTree : public RCObject {
public:
    CRangeTree();
    CRangeTree(const CRangeTree&) = delete;
    CRangeTree& operator=(const CRangeTree&) = delete;
    ~CRangeTree() override;

    // Adds the parts of the range not yet in the set; returns 1.
    int16_t AddRangeNoOverlap(long start, long length);
    // The same; tag lands on the range holding byte start + length - 1.
    int16_t AddRangeNoOverlap(long start, long length, long tag);
    // 1 with the range holding offset; 0, outputs untouched, when none does.
    int16_t MapOffsetToRange(long offset, long* start, long* length);
    int16_t RemovePartialRange(long start, long length);
    // Number of live ranges.
    int32_t GetSize() const { return count; }
    // Entry n of the list (removed entries included, with length 0); both
    // outputs are 0 and the result 0 when there is none.
    int16_t GetNth(long n, long* start, long* length);
    // (start, length) pairs of the live ranges in the order they were added,
    // followed by zero pairs up to the buffer's capacity. The set owns the
    // buffer; the next call may move it. Read GetSize() pairs.
    int32_t* GetBlockPairs();
    // Forgets every range; returns 1. The pair buffer stays.
    int16_t EmptyAll();
    // Adds to into every part of from's ranges that this set lacks. 1 on
    // success; 0 when a step failed (what was added stays) or a set is empty.
    int16_t GetMissL(RCPtr<CRangeTree> from, RCPtr<CRangeTree> into);

private:
    friend struct RangesProbe;

    void ReleaseRanges();

    RCPtr<RangeBTree> tree;
    RCPtr<CRangeList> list;
    int32_t count;
    int32_t pairsCapacity;
    int32_t* blockPairs;
};
