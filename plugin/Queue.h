// First-in first-out queue of pointer-sized values, in browser memory. The
// queue owns its nodes, not what the values point to.
#pragma once

#include <cstdint>

struct ValueQueueNode {
    void* value;
    ValueQueueNode* next;  // the next newer node
};

struct ValueQueue {
    ValueQueueNode* head;  // oldest; null when empty
    ValueQueueNode* tail;  // newest; null when empty
    uint32_t count;
};

// A new empty queue; null when memory runs out.
ValueQueue* CreateQueue();
// 1 with the value appended; 0 (queue unchanged) when no node can be made.
uint16_t EnQueue(ValueQueue* queue, void* value);
// 1 with the oldest value taken out into *value; 0, *value untouched, when empty.
uint16_t DeQueue(ValueQueue* queue, void** value);
// Drops every value.
void ClearQueue(ValueQueue* queue);
// ClearQueue, then frees the queue. Values that own memory must be taken out first.
void DestroyQueue(ValueQueue* queue);
uint32_t GetQueueLength(ValueQueue* queue);
