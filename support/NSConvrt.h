// String comparisons, intrusive singly linked lists and small conversions.
#pragma once
#include <cstdint>

// 0 when equal ignoring case, where a string equals any of its prefixes
// (and an empty string equals everything); 1 otherwise.
int stricmp(const char* a, const char* b);
// 0 when the first n bytes agree ignoring case; 1 otherwise.
int strnicmp(const char* a, const char* b, unsigned n);

// Byte length of a 0-terminated UTF-16 string, without the terminator.
unsigned utf16bytelen(const unsigned short* s);

// Lists of records whose first word links to the next record. `head` is the
// address of the list's head pointer (null when the list is empty).
void AddToList(void* head, void* record);
void RemoveFromList(void* head, void* record);

int32_t nsScaleToGxInt32(int32_t percent);
uint8_t strtoPageMode(const char* s);
