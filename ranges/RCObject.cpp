/*
 * Keeps the count and the shareable flag that RCPtr relies on; a new object starts at count 0 and
 * needs a first addReference before any removeReference.
 */
#include "RCObject.h"

RCObject::RCObject() : refCount(0), shareable(true) {}

RCObject::RCObject(const RCObject&) : refCount(0), shareable(true) {}

RCObject& RCObject::operator=(const RCObject&)
{
    return *this;
}

RCObject::~RCObject() {}

void RCObject::addReference()
{
    ++refCount;
}

void RCObject::removeReference()
{
    // The object may be gone after this, so no member can be used afterwards.
    if (--refCount == 0)
        delete this;
}

void RCObject::markUnshareable()
{
    shareable = false;
}

bool RCObject::isShareable() const
{
    return shareable;
}

bool RCObject::isShared() const
{
    return refCount > 1;
}
