/*
 * Stateless helpers that compare and measure strings, chain records and convert values. The list
 * calls allocate nothing: they walk and patch the link held in a record's leading bytes, and read
 * the head pointer by the same byte copy.
 */
#include "NSConvrt.h"

#include <cctype>
#include <cmath>
#include <cstring>

int stricmp(const char* a, const char* b)
{
    if (*a == '\0' || *b == '\0')
        return 0;
    for (; *a && *b; ++a, ++b) {
        // The casts keep bytes above 127 from reaching tolower as negative values, for which its
        // behaviour is undefined.
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
            return 1;
    }
    return 0;
}

int strnicmp(const char* a, const char* b, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return 1;
    }
    return 0;
}

unsigned utf16bytelen(const unsigned short* s)
{
    if (!s)
        return 0;
    unsigned units = 0;
    while (s[units])
        ++units;
    return units * 2;
}

namespace {
// The link is read and written as bytes: the records are of many types.
void* linkOf(void* record)
{
    void* next;
    memcpy(&next, record, sizeof next);
    return next;
}

void setLink(void* record, void* next)
{
    memcpy(record, &next, sizeof next);
}
}  // namespace

void AddToList(void* head, void* record)
{
    if (!head || !record)
        return;
    void* first = linkOf(head);
    if (!first) {
        setLink(head, record);
        setLink(record, nullptr);
        return;
    }
    void* last = first;
    while (void* next = linkOf(last))
        last = next;
    setLink(last, record);
}

void RemoveFromList(void* head, void* record)
{
    if (!head || !record)
        return;
    void* first = linkOf(head);
    if (!first)
        return;
    if (first == record) {
        setLink(head, linkOf(record));
        setLink(record, nullptr);
        return;
    }
    for (void* prev = first; void* cur = linkOf(prev); prev = cur) {
        if (cur == record) {
            // The successor is copied into the predecessor before the record's own link is
            // cleared; the other order would drop the rest of the list.
            setLink(prev, linkOf(record));
            setLink(record, nullptr);
            return;
        }
    }
}

// 100 percent maps to 65536. For 1 percent the scale is 655.36, and adding 0.5 before the
// truncating cast gives 655.
int32_t nsScaleToGxInt32(int32_t percent)
{
    float scale = static_cast<float>(percent) / 100.0f * 65536.0f;
    double value = static_cast<double>(scale) + 0.5;
    if (std::isnan(value))
        return 0;
    // Both limits are tested before the cast because converting an out-of-range double to int32_t
    // is undefined.
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Just the first character decides; an empty string has its terminator there and yields 6.
uint8_t strtoPageMode(const char* s)
{
    if (s[0] == 'b' || s[0] == 'B')
        return 8;
    if (s[0] == 't')
        return 7;
    return 6;
}
