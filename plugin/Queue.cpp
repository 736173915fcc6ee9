/*
 * Keeps a singly linked list that is taken from at the head and extended at the tail, so neither
 * operation has to walk it.
 */
#include "Queue.h"

#include "npapi.h"

ValueQueue* CreateQueue()
{
    auto* queue = static_cast<ValueQueue*>(NPN_MemAlloc(sizeof(ValueQueue)));
    if (queue) {
        queue->head = nullptr;
        queue->tail = nullptr;
        queue->count = 0;
    }
    return queue;
}

uint16_t EnQueue(ValueQueue* queue, void* value)
{
    auto* node = static_cast<ValueQueueNode*>(NPN_MemAlloc(sizeof(ValueQueueNode)));
    if (!node)
        return 0;
    node->value = value;
    node->next = nullptr;
    // An empty queue has no tail to link from, so its first node goes in through head.
    if (!queue->head)
        queue->head = node;
    else
        queue->tail->next = node;
    queue->tail = node;
    ++queue->count;
    return 1;
}

uint16_t DeQueue(ValueQueue* queue, void** value)
{
    ValueQueueNode* node = queue->head;
    if (!node)
        return 0;
    queue->head = node->next;
    *value = node->value;
    // Taking the last node would otherwise leave tail pointing at freed memory.
    if (queue->tail == node)
        queue->tail = nullptr;
    NPN_MemFree(node);
    --queue->count;
    return 1;
}

void ClearQueue(ValueQueue* queue)
{
    void* value;
    // DeQueue frees each node; the values are dropped unseen.
    while (DeQueue(queue, &value)) {
    }
}

void DestroyQueue(ValueQueue* queue)
{
    ClearQueue(queue);
    NPN_MemFree(queue);
}

uint32_t GetQueueLength(ValueQueue* queue)
{
    return queue->count;
}
