#include "Ranges.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

namespace {

// An empty node pointer, made where needed (no static object to outlive).
RCPtr<CRangeNode> NoNode()
{
    return RCPtr<CRangeNode>();
}

// Pieces still to be handled, two entries each: first byte, then last byte.
// Ends are kept 64 bits wide so that start + length - 1 cannot overflow.
using WorkStack = std::deque<int64_t>;

void Push(WorkStack& stack, int64_t lo, int64_t hi)
{
    stack.push_back(lo);
    stack.push_back(hi);
}

std::pair<int64_t, int64_t> Pop(WorkStack& stack)
{
    const int64_t hi = stack.back();
    stack.pop_back();
    const int64_t lo = stack.back();
    stack.pop_back();
    return {lo, hi};
}

// Last byte of a range; bytes past the largest 32-bit offset cannot start a
// range, so a piece never reaches beyond it.
int64_t LastByte(int64_t start, int64_t length)
{
    const int64_t last = start + length - 1;
    const int64_t limit = std::numeric_limits<int32_t>::max();
    return last > limit ? limit : last;
}

enum class Step { Inside, Left, Right };

// One step of a piece lo..hi down the tree at a node s..e. The covered front
// is skipped; a part at or above s is set aside on the stack.
Step Descend(int64_t s, int64_t e, int64_t& lo, int64_t& hi, WorkStack& stack)
{
    if (lo >= s) {
        if (hi <= e)
            return Step::Inside;
        if (lo <= e)
            lo = e + 1;
        return Step::Right;
    }
    if (hi >= s) {
        Push(stack, s, hi);
        hi = s - 1;
    }
    return Step::Left;
}

} // namespace

// ---- CRangeNode ----

CRangeNode::CRangeNode(long s, long len)
    : start(static_cast<int32_t>(s)), length(static_cast<int32_t>(len)), removed(0)
{
}

CRangeNode::CRangeNode(const CRangeNode& other)
    : RCObject(other), start(other.start), length(other.length), removed(other.removed)
{
}

CRangeNode::~CRangeNode()
{
    length = 0;
    start = 0;
    next = NoNode();
    prev = NoNode();
}

// ---- CRangeList ----

CRangeList::CRangeList() : cursorIndex(0) {}

CRangeList::~CRangeList()
{
    empty();
}

void CRangeList::insert(RCPtr<CRangeNode> node)
{
    if (head == NoNode()) {
        tail = node;
        head = tail;
    } else {
        tail->setNext(node);
        node->setPrev(tail);
        tail = node;
    }
    node->addReference();
}

void CRangeList::insertAfter(RCPtr<CRangeNode> after, RCPtr<CRangeNode> node)
{
    const RCPtr<CRangeNode> oldNext = after->getNext();
    if (oldNext != NoNode())
        oldNext->setPrev(node);
    node->setNext(oldNext);
    after->setNext(node);
    node->setPrev(after);
    if (tail == after)
        tail = node;
    node->addReference();
    cursor = NoNode();
    cursorIndex = 0;
}

RCPtr<CRangeNode> CRangeList::getNth(long n)
{
    if (n < 0)
        return NoNode();
    RCPtr<CRangeNode> p = head;
    long k = n;
    if (cursorIndex != 0 && static_cast<long>(cursorIndex) + 1 == n && cursor != NoNode()) {
        p = cursor->getNext();
        k = 0;
    }
    for (; k != 0; --k) {
        if (p == NoNode())
            return NoNode();
        p = p->getNext();
    }
    cursorIndex = static_cast<int32_t>(n);
    cursor = p;
    return p;
}

void CRangeList::empty()
{
    // The walker holds the current node, so nothing is freed under it.
    RCPtr<CRangeNode> p = head;
    while (p != NoNode()) {
        RCPtr<CRangeNode> following = p->getNext();
        p->setPrev(NoNode());
        p->setNext(NoNode());
        p->removeReference();
        p = following;
    }
    cursor = NoNode();
    tail = NoNode();
    head = NoNode();
    cursorIndex = 0;
}

// ---- RangeBTree ----

RangeBTree::RangeBTree() : root(nullptr) {}

RangeBTree::~RangeBTree()
{
    RecursiveEmpty(root);
    root = nullptr;
}

int16_t RangeBTree::InsertNoOverlap(long start, long length, int32_t* count,
                                    RCPtr<CRangeList>* list, RCPtr<CRangeNode> after, long tag)
{
    const int64_t first = static_cast<int32_t>(start);
    const int32_t newTag = static_cast<int32_t>(tag);
    WorkStack stack;
    Push(stack, first, LastByte(first, static_cast<int32_t>(length)));
    while (!stack.empty()) {
        auto [lo, hi] = Pop(stack);
        Node* parent = nullptr;
        Node* n = root;
        Step step = Step::Right;
        while (n) {
            const int64_t s = n->range->start;
            step = Descend(s, s + n->range->length - 1, lo, hi, stack);
            if (step == Step::Inside)
                break;
            parent = n;
            n = step == Step::Left ? n->left : n->right;
        }
        if (n) { // inside an existing range
            if (stack.empty())
                n->tag = newTag;
            continue;
        }
        // Everything that can fail is made before the set changes.
        RCPtr<CRangeNode> range(new CRangeNode(static_cast<long>(lo), static_cast<long>(hi - lo + 1)));
        auto made = std::make_unique<Node>(range);
        if (after != NoNode())
            (*list)->insertAfter(after, range);
        else
            (*list)->insert(range);
        ++*count;
        range->addReference(); // on behalf of the owning set
        Node* z = made.release();
        z->parent = parent;
        if (!parent)
            root = z;
        else if (step == Step::Left)
            parent->left = z;
        else
            parent->right = z;
        if (stack.empty())
            z->tag = newTag;
        FixupAfterInsert(z);
    }
    return 1;
}

int16_t RangeBTree::RemovePartial(long start, long length, int32_t* count, RCPtr<CRangeList>* list)
{
    const int64_t first = static_cast<int32_t>(start);
    const int64_t len = static_cast<int32_t>(length);
    if (len <= 0)
        return 1;
    WorkStack stack;
    Push(stack, first, LastByte(first, len));
    while (!stack.empty()) {
        auto [lo, hi] = Pop(stack);
        for (Node* n = root; n;) {
            CRangeNode* r = n->range.operator->();
            const int64_t s = r->start;
            const int64_t e = s + r->length - 1;
            if (lo <= s && hi >= e) {
                // Left in the tree, the empty range would split every later
                // stretch across its start: it goes, and the piece is walked
                // again from the top of the changed tree.
                r->removed = 1;
                r->length = 0;
                --*count;
                Unlink(n);
                n = root;
                continue;
            }
            if (lo <= s && s <= hi && hi < e) {
                r->start = static_cast<int32_t>(hi + 1);
                r->length = static_cast<int32_t>(e - hi);
            } else if (s < lo && lo <= e && hi >= e) {
                r->length = static_cast<int32_t>(lo - s);
            } else if (lo > s && hi < e) {
                SplitRange(n, lo, hi, count, list);
                break;
            }
            // The walk goes on with the range as it was before the change.
            const Step step = Descend(s, e, lo, hi, stack);
            if (step == Step::Inside)
                break;
            n = step == Step::Left ? n->left : n->right;
        }
    }
    return 1;
}

// Cuts lo..hi out of the middle of node's range: the node keeps the front, and
// the back becomes a new range behind it in the list with the node's tag.
void RangeBTree::SplitRange(Node* node, int64_t lo, int64_t hi, int32_t* count,
                            RCPtr<CRangeList>* list)
{
    CRangeNode* r = node->range.operator->();
    const int64_t s = r->start;
    const int64_t e = s + r->length - 1;
    const int32_t oldLength = r->length;
    const int32_t takenTag = node->tag;
    node->tag = -1;
    r->length = static_cast<int32_t>(lo - s);
    try {
        InsertNoOverlap(static_cast<long>(hi + 1), static_cast<long>(e - hi), count, list,
                        node->range, takenTag);
    } catch (...) {
        r->length = oldLength;
        node->tag = takenTag;
        throw;
    }
}

int16_t RangeBTree::GetMissList(long start, long length, RCPtr<CRangeList>* missList)
{
    const int64_t first = static_cast<int32_t>(start);
    WorkStack stack;
    Push(stack, first, LastByte(first, static_cast<int32_t>(length)));
    while (!stack.empty()) {
        auto [lo, hi] = Pop(stack);
        Node* n = root;
        while (n) {
            const int64_t s = n->range->start;
            const Step step = Descend(s, s + n->range->length - 1, lo, hi, stack);
            if (step == Step::Inside)
                break;
            n = step == Step::Left ? n->left : n->right;
        }
        if (!n)
            (*missList)->insert(RCPtr<CRangeNode>(
                new CRangeNode(static_cast<long>(lo), static_cast<long>(hi - lo + 1))));
    }
    return 1;
}

int16_t RangeBTree::MapOffsetToRange(long offset, long* start, long* length)
{
    return RecursiveMapOffsetToRange(root, offset, start, length);
}

int16_t RangeBTree::RecursiveMapOffsetToRange(Node* node, long offset, long* start, long* length)
{
    if (!node)
        return 0;
    const int64_t s = node->range->start;
    const int64_t len = node->range->length;
    if (offset < s)
        return RecursiveMapOffsetToRange(node->left, offset, start, length);
    if (offset < s + len) {
        *start = static_cast<long>(s);
        *length = static_cast<long>(len);
        return 1;
    }
    return RecursiveMapOffsetToRange(node->right, offset, start, length);
}

void RangeBTree::RecursiveEmpty(Node* node)
{
    if (!node)
        return;
    RecursiveEmpty(node->left);
    RecursiveEmpty(node->right);
    node->range = NoNode();
    delete node;
}

void RangeBTree::UpdateChild(Node* oldChild, Node* newChild)
{
    newChild->parent = oldChild->parent;
    if (!newChild->parent)
        root = newChild;
    else if (newChild->parent->left == oldChild)
        newChild->parent->left = newChild;
    else
        newChild->parent->right = newChild;
}

void RangeBTree::RotateLeft(Node* x)
{
    Node* y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    UpdateChild(x, y);
    y->left = x;
    x->parent = y;
}

void RangeBTree::RotateRight(Node* x)
{
    Node* y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    UpdateChild(x, y);
    y->right = x;
    x->parent = y;
}

void RangeBTree::FixupAfterInsert(Node* z)
{
    constexpr int32_t red = 0, black = 1;
    using Rotation = void (RangeBTree::*)(Node*);
    while (z->parent && z->parent->color == red && z->parent->parent) {
        Node* p = z->parent;
        Node* g = p->parent;
        // The two cases mirror each other: `outer` is the side of g away from p.
        const bool pIsLeft = (p == g->left);
        Node* Node::*outer = pIsLeft ? &Node::right : &Node::left;
        const Rotation towardOuter = pIsLeft ? &RangeBTree::RotateRight : &RangeBTree::RotateLeft;
        const Rotation awayFromOuter = pIsLeft ? &RangeBTree::RotateLeft : &RangeBTree::RotateRight;
        Node* u = g->*outer;
        if (u && u->color == red) {
            p->color = black;
            u->color = black;
            g->color = red;
            z = g;
            continue;
        }
        if (z == p->*outer) {
            (this->*awayFromOuter)(p);
            z = p;
            p = z->parent;
        }
        p->color = black;
        g->color = red;
        (this->*towardOuter)(g);
    }
    root->color = black;
}

// Takes a node out of the tree; its range stays in the owner's list and
// keeps its pin there.
void RangeBTree::Unlink(Node* z)
{
    Node* y = z;
    if (z->left && z->right) {
        // The in-order successor has no left child: it goes in z's place,
        // its range moved into z.
        y = z->right;
        while (y->left)
            y = y->left;
        std::swap(z->range, y->range);
        std::swap(z->tag, y->tag);
    }
    Node* child = y->left ? y->left : y->right;
    Node* parent = y->parent;
    const bool childIsLeft = parent && parent->left == y;
    if (child)
        child->parent = parent;
    if (!parent)
        root = child;
    else if (childIsLeft)
        parent->left = child;
    else
        parent->right = child;
    if (y->color == 1)
        FixupAfterUnlink(child, parent, childIsLeft);
    y->range = NoNode();
    delete y;
}

// The standard red-black repair after a black node left: child (perhaps
// missing) carries an extra black, on the given side of parent.
void RangeBTree::FixupAfterUnlink(Node* x, Node* parent, bool isLeft)
{
    constexpr int32_t red = 0, black = 1;
    using Rotation = void (RangeBTree::*)(Node*);
    auto color = [](const Node* n) { return n ? n->color : black; };
    while (x != root && color(x) == black) {
        // The two cases mirror each other: `near` is x's side of parent.
        Node* Node::*near = isLeft ? &Node::left : &Node::right;
        Node* Node::*far = isLeft ? &Node::right : &Node::left;
        const Rotation towardNear = isLeft ? &RangeBTree::RotateLeft : &RangeBTree::RotateRight;
        const Rotation towardFar = isLeft ? &RangeBTree::RotateRight : &RangeBTree::RotateLeft;
        Node* w = parent->*far;  // never missing: x's side is a black short
        if (color(w) == red) {
            w->color = black;
            parent->color = red;
            (this->*towardNear)(parent);
            w = parent->*far;
        }
        if (color(w->*near) == black && color(w->*far) == black) {
            w->color = red;
            x = parent;
            parent = x->parent;
            isLeft = parent && parent->left == x;
            continue;
        }
        if (color(w->*far) == black) {
            (w->*near)->color = black;
            w->color = red;
            (this->*towardFar)(w);
            w = parent->*far;
        }
        w->color = parent->color;
        parent->color = black;
        (w->*far)->color = black;
        (this->*towardNear)(parent);
        x = root;
    }
    if (x)
        x->color = black;
}

// ---- CRangeTree ----

CRangeTree::CRangeTree() : count(0), pairsCapacity(0), blockPairs(nullptr)
{
    RCPtr<CRangeList> newList(new CRangeList);
    RCPtr<RangeBTree> newTree(new RangeBTree);
    list = newList;
    tree = newTree;
    list->addReference();
    tree->addReference();
}

CRangeTree::~CRangeTree()
{
    ReleaseRanges();
    list->removeReference();
    tree->removeReference();
    std::free(blockPairs);
    blockPairs = nullptr;
    count = 0;
}

// Drops the set's pin on every list entry, removed ones included, then
// empties the tree and the list.
void CRangeTree::ReleaseRanges()
{
    for (long i = 0;; ++i) {
        RCPtr<CRangeNode> r = list->getNth(i);
        if (r == NoNode())
            break;
        r->removeReference();
    }
    tree->RecursiveEmpty(tree->root);
    tree->root = nullptr;
    list->empty();
}

int16_t CRangeTree::AddRangeNoOverlap(long start, long length)
{
    return tree->InsertNoOverlap(start, length, &count, &list, NoNode(), -1);
}

int16_t CRangeTree::AddRangeNoOverlap(long start, long length, long tag)
{
    return tree->InsertNoOverlap(start, length, &count, &list, NoNode(), tag);
}

int16_t CRangeTree::MapOffsetToRange(long offset, long* start, long* length)
{
    return tree->MapOffsetToRange(offset, start, length);
}

int16_t CRangeTree::RemovePartialRange(long start, long length)
{
    return tree->RemovePartial(start, length, &count, &list);
}

int16_t CRangeTree::GetNth(long n, long* start, long* length)
{
    *start = 0;
    *length = 0;
    const RCPtr<CRangeNode> r = list->getNth(n);
    if (r == NoNode())
        return 0;
    *start = r->start;
    *length = r->length;
    return 1;
}

int32_t* CRangeTree::GetBlockPairs()
{
    constexpr size_t pairBytes = 2 * sizeof(int32_t);
    if (!blockPairs) {
        pairsCapacity = count + 1000;
        blockPairs = static_cast<int32_t*>(std::calloc(static_cast<size_t>(pairsCapacity), pairBytes));
    } else if (count > pairsCapacity) {
        pairsCapacity = count + 1000;
        void* grown = std::realloc(blockPairs, static_cast<size_t>(pairsCapacity) * pairBytes);
        if (!grown)
            std::free(blockPairs);
        blockPairs = static_cast<int32_t*>(grown);
    }
    if (!blockPairs)
        throw static_cast<unsigned long>(0x40000001);
    std::memset(blockPairs, 0, static_cast<size_t>(pairsCapacity) * pairBytes);
    // Live ranges only; there are exactly count of them.
    int32_t k = 0;
    for (long i = 0; k < count; ++i) {
        const RCPtr<CRangeNode> r = list->getNth(i);
        if (r == NoNode())
            break;
        if (r->removed)
            continue;
        blockPairs[2 * k] = r->start;
        blockPairs[2 * k + 1] = r->length;
        ++k;
    }
    return blockPairs;
}

int16_t CRangeTree::EmptyAll()
{
    ReleaseRanges();
    count = 0;
    return 1;
}

int16_t CRangeTree::GetMissL(RCPtr<CRangeTree> from, RCPtr<CRangeTree> into)
{
    const RCPtr<CRangeTree> noSet;
    if (from == noSet || into == noSet)
        return 0;
    RCPtr<CRangeList> misses(new CRangeList);
    misses->addReference();
    int16_t result = 1;
    try {
        for (long i = 0;; ++i) {
            const RCPtr<CRangeNode> r = from->list->getNth(i);
            if (r == NoNode())
                break;
            if (!r->removed)
                tree->GetMissList(r->start, r->length, &misses);
        }
        for (long j = 0;; ++j) {
            const RCPtr<CRangeNode> m = misses->getNth(j);
            if (m == NoNode())
                break;
            into->AddRangeNoOverlap(m->start, m->length);
        }
    } catch (...) {
        result = 0;
    }
    misses->removeReference();
    return result;
}
