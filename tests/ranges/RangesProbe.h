// White-box access to the range classes for the tests, and a checker of the
// red-black and ordering rules of a RangeBTree.
#pragma once
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Ranges.h"

// A plain copy of a start and length, so that a test can compare whole vectors of ranges with ==.
// Both fields count: (5, 0) and (6, 0) differ although both are empty.
struct Range {
    long start;
    long length;
    bool operator==(const Range& o) const { return start == o.start && length == o.length; }
};

inline std::ostream& operator<<(std::ostream& os, const Range& r)
{
    return os << "(" << r.start << ", " << r.length << ")";
}

// A snapshot of one tree node. The tag comes from the node itself, the removed mark from the range
// object the node points to.
struct TreeEntry {
    long start;
    long length;
    long tag;
    int removed;
};

struct RangesProbe {
    static int32_t refCount(const RCObject* o) { return o->refCount; }

    // Takes the pointer by reference, so the call makes no further RCPtr that could change the
    // number it reads. p must not be null.
    template <class T>
    static int32_t refCount(const RCPtr<T>& p)
    {
        return p->refCount;
    }

    static int removed(const CRangeNode* n) { return n->removed; }

    // CRangeList fields.
    static RCPtr<CRangeNode> head(const CRangeList* l) { return l->head; }
    // Like head and cursor, this returns an RCPtr by value: the caller has its own handle for as
    // long as it keeps the result.
    static RCPtr<CRangeNode> tail(const CRangeList* l) { return l->tail; }
    static RCPtr<CRangeNode> cursor(const CRangeList* l) { return l->cursor; }
    static int32_t cursorIndex(const CRangeList* l) { return l->cursorIndex; }

    // The list's ranges from head along next; the cursor is left alone.
    static std::vector<Range> entries(const CRangeList* l)
    {
        std::vector<Range> out;
        // A default-constructed RCPtr marks the end of the chain, so an empty list gives an empty
        // vector.
        for (RCPtr<CRangeNode> p = l->head; p != RCPtr<CRangeNode>(); p = p->getNext())
            out.push_back({p->getStart(), p->getLength()});
        return out;
    }

    // CRangeTree fields.
    static RangeBTree* tree(const RCPtr<CRangeTree>& t) { return t->tree.operator->(); }
    // A bare pointer out of the RCPtr member. It holds no reference, so t must outlive its use.
    static CRangeList* list(const RCPtr<CRangeTree>& t) { return t->list.operator->(); }
    static int32_t pairsCapacity(const RCPtr<CRangeTree>& t) { return t->pairsCapacity; }
    static const int32_t* blockPairs(const RCPtr<CRangeTree>& t) { return t->blockPairs; }
    // Reads the list side of the set; inOrder reads the tree side, so comparing the two shows
    // whether they agree.
    static std::vector<Range> entries(const RCPtr<CRangeTree>& t) { return entries(list(t)); }

    // Nodes of the tree in order, with their tags.
    static std::vector<TreeEntry> inOrder(const RCPtr<CRangeTree>& t)
    {
        std::vector<TreeEntry> out;
        collect(tree(t)->root, out);
        return out;
    }

    // -1 stands for an empty tree and cannot be mistaken for a colour, which checkNode accepts
    // only as 0 (red) or 1 (black).
    static int rootColor(const RCPtr<CRangeTree>& t) { return tree(t)->root ? tree(t)->root->color : -1; }

    // Counted in nodes: 0 for an empty tree, 1 for a lone root.
    static int height(const RCPtr<CRangeTree>& t) { return height(tree(t)->root); }

    // Empty when the tree keeps every rule; otherwise what is broken.
    static std::string checkTree(const RCPtr<CRangeTree>& t)
    {
        const RangeBTree::Node* root = tree(t)->root;
        std::ostringstream why;
        if (!root)
            return {};
        if (root->parent)
            why << "root has a parent; ";
        if (root->color != 1)
            why << "root is not black; ";
        int blackHeight = 0;
        // Covers links, colours and black counts; the order of the ranges is checked afterwards on
        // the flattened nodes.
        checkNode(root, why, blackHeight);
        std::vector<TreeEntry> nodes;
        collect(root, nodes);
        for (size_t i = 1; i < nodes.size(); ++i) {
            const TreeEntry& a = nodes[i - 1];
            const TreeEntry& b = nodes[i];
            // Equal starts are allowed only when the earlier range is empty: (5, 0) before (5, 3)
            // passes, (5, 3) before (5, 0) is reported.
            if (b.start < a.start || (b.start == a.start && a.length > 0))
                why << "out of order at " << b.start << "; ";
            // The last position of a is start + length - 1. With a = (10, 5) that is 14, so a
            // neighbour starting at 14 overlaps and one starting at 15 merely touches.
            if (a.length > 0 && b.length > 0 && b.start <= a.start + a.length - 1)
                why << "overlap at " << b.start << "; ";
        }
        return why.str();
    }

private:
    static void collect(const RangeBTree::Node* n, std::vector<TreeEntry>& out)
    {
        if (!n)
            return;
        // Left subtree, node, right subtree: this order is what lets checkTree compare neighbours
        // in the vector.
        collect(n->left, out);
        out.push_back({n->range->getStart(), n->range->getLength(), n->tag, n->range->removed});
        collect(n->right, out);
    }

    static int height(const RangeBTree::Node* n)
    {
        return n ? 1 + std::max(height(n->left), height(n->right)) : 0;
    }

    // Checks links and colours below n; blackHeight gets the black count of
    // every path from n down to a missing child.
    static void checkNode(const RangeBTree::Node* n, std::ostringstream& why, int& blackHeight)
    {
        if (!n) {
            // A missing child counts as one black, so a red leaf node yields 1 and a black one 2.
            blackHeight = 1;
            return;
        }
        if (n->color != 0 && n->color != 1)
            why << "bad colour at " << n->range->getStart() << "; ";
        for (const RangeBTree::Node* child : {n->left, n->right}) {
            // Checks the links of the children only; the parent of the root is left to checkTree.
            if (child && child->parent != n)
                why << "bad parent link at " << child->range->getStart() << "; ";
            if (child && n->color == 0 && child->color == 0)
                why << "red child of red at " << child->range->getStart() << "; ";
        }
        int leftHeight = 0, rightHeight = 0;
        // Both subtrees are measured before the node itself, since its own count is built from
        // theirs.
        checkNode(n->left, why, leftHeight);
        checkNode(n->right, why, rightHeight);
        if (leftHeight != rightHeight)
            why << "black heights differ at " << n->range->getStart() << "; ";
        // After a mismatch the left count is handed up, so nodes above are still checked.
        blackHeight = leftHeight + (n->color == 1 ? 1 : 0);
    }
};

inline RCPtr<CRangeTree> NewSet()
{
    return RCPtr<CRangeTree>(new CRangeTree);
}

// The set's ranges through its public interface, in list order.
inline std::vector<Range> SetRanges(const RCPtr<CRangeTree>& t)
{
    std::vector<Range> out;
    long start = 0, length = 0;
    // GetNth ends the loop by returning false for the first index past the last range; start and
    // length are read only after it succeeds.
    for (long i = 0; t->GetNth(i, &start, &length); ++i)
        out.push_back({start, length});
    return out;
}
