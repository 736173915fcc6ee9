// Intrusive reference counting for the range classes.
//
// An RCObject lives while its count is above zero. Every non-empty RCPtr
// counts once; a holder may also pin an object with addReference() and let it
// go later with removeReference(). The removeReference() that brings the
// count back to zero deletes the object through its virtual destructor.
// Counts are plain integers: everything runs on one thread.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <type_traits>

// Unit tests read the private fields through this friend; nothing else uses it.
struct RangesProbe;

class RCObject {
public:
    RCObject();
    // A copy starts unreferenced and shareable; nothing is taken from the source.
    RCObject(const RCObject& other);
    // Assignment never touches either object's count or flag.
    RCObject& operator=(const RCObject& other);
    virtual ~RCObject() = 0;

    void addReference();
    // Deletes the object when the count has become exactly 0.
    void removeReference();
    void markUnshareable();
    bool isShareable() const;
    bool isShared() const;

private:
    friend struct RangesProbe;
    int32_t refCount;
    bool shareable;
};

// Counted pointer to an RCObject-derived T. There is deliberately no
// emptiness test, no dereference and no raw getter besides operator->:
// callers compare with an empty RCPtr made on the spot.
template <class T>
class RCPtr {
public:
    RCPtr(T* p = nullptr) : pointee(p) { init(); }
    RCPtr(const RCPtr& other) : pointee(other.pointee) { init(); }
    ~RCPtr()
    {
        if (pointee)
            pointee->removeReference();
    }

    // The new reference is taken before the old one is dropped, so
    // `p = p->getNext()` is safe when the next object is held only by p's.
    RCPtr& operator=(const RCPtr& other)
    {
        if (other.pointee == pointee)
            return *this;
        T* old = pointee;
        pointee = other.pointee;
        try {
            init();
        } catch (...) {
            pointee = old;
            throw;
        }
        if (old)
            old->removeReference();
        return *this;
    }

    T* operator->() const { return pointee; }
    bool operator==(const RCPtr& other) const { return pointee == other.pointee; }
    bool operator!=(const RCPtr& other) const { return pointee != other.pointee; }

private:
    friend struct RangesProbe;

    // Takes the reference; an unshareable pointee is replaced by a fresh copy.
    void init()
    {
        if (!pointee)
            return;
        if (!pointee->isShareable()) {
            if constexpr (std::is_copy_constructible_v<T>)
                pointee = new T(*pointee);
            else
                throw std::logic_error("RCPtr: unshareable object cannot be copied");
        }
        pointee->addReference();
    }

    T* pointee;
};
