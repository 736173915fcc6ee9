// Script message queue.
//
// Messages and errors that arrive from the remote side are copied into two
// first-in first-out queues and handed to the client one item per cycle,
// errors first. A message posted to the remote side goes out at once.
// The queue reaches its client only through the six callbacks below.
//
// Strings are arrays of `NumStrings` pointers, each to a NUL-terminated
// UTF-16 string in host byte order; the queue neither checks nor converts
// their contents. Everything runs on one thread.
#pragma once

#include <cstdint>

// 16-bit truth value: 0 is false, anything else true.
typedef uint16_t MessageQueueBool;

// Result of receiving and of posting. The numbers also travel in the replies
// to script messages, so they are fixed.
enum MessageSendResultType : uint32_t {
    MESSAGE_SEND_OK = 0,             // queued (receive); accepted (post)
    MESSAGE_SEND_FAILED = 1,         // not queued: cycles refused, no memory, null string
    MESSAGE_SEND_NOT_DELIVERED = 2,  // the send callback failed
    MESSAGE_SEND_QUEUE_FULL = 3,     // not queued: over the byte budget
    MESSAGE_SEND_AFTER_LAST = 4      // bound of the range; never a result
};

// Result of the DispatchMessage callback.
enum MessageDispatchResultType : int32_t {
    MESSAGE_DISPATCH_OK = 0,          // delivered: removed
    MESSAGE_DISPATCH_ERROR = 1,       // failed: an error goes back to the remote side, removed
    MESSAGE_DISPATCH_RETRY = 2,       // not now: stays at the head for the next cycle
    MESSAGE_DISPATCH_AFTER_LAST = 3   // bound of the range; other values count as RETRY
};

// Opaque queue handle; it is also the first argument of every callback.
struct _t_AsyncStringMessageQueue;

// The client's callbacks. Each receives the queue handle and the client data
// given at construction. String arrays handed to the client are valid only
// until the callback returns.
struct _MessageQueueCallbacks {
    // True promises cycles (AsyncStringMessageQueue_Cycles) until
    // NotifyCyclesNotNeeded.
    MessageQueueBool (*NotifyCyclesNeeded)(_t_AsyncStringMessageQueue* Queue, void* ClientData);
    // The client stops giving cycles; the result is not used.
    MessageQueueBool (*NotifyCyclesNotNeeded)(_t_AsyncStringMessageQueue* Queue, void* ClientData);
    // True when the message reached the remote side; its answer is then
    // stored through `Result`.
    MessageQueueBool (*SendMessage)(_t_AsyncStringMessageQueue* Queue, void* ClientData,
                                    unsigned short const* const* StringArray,
                                    unsigned int NumStrings, MessageSendResultType* Result);
    // As SendMessage, for an error.
    MessageQueueBool (*SendErrorMessage)(_t_AsyncStringMessageQueue* Queue, void* ClientData,
                                         unsigned long ErrorCode,
                                         unsigned short const* const* StringArray,
                                         unsigned int NumStrings, MessageSendResultType* Result);
    // Offers a queued message; with MESSAGE_DISPATCH_ERROR the client may
    // store an error code (it starts at 0).
    MessageDispatchResultType (*DispatchMessage)(_t_AsyncStringMessageQueue* Queue, void* ClientData,
                                                 unsigned short const* const* StringArray,
                                                 unsigned int NumStrings, unsigned long* ErrorCode);
    // Offers a queued error; true when it was delivered.
    MessageQueueBool (*DispatchErrorMessage)(_t_AsyncStringMessageQueue* Queue, void* ClientData,
                                             unsigned long ErrorCode,
                                             unsigned short const* const* StringArray,
                                             unsigned int NumStrings);
};

extern "C" {

// Copies the table; `MaxQueueBytes` 0 means no budget. Null when memory ran
// out or the table is null. No callback is called.
_t_AsyncStringMessageQueue* AsyncStringMessageQueue_Construct(_MessageQueueCallbacks const* pCallbacks,
                                                              void* ClientData,
                                                              uint32_t MaxQueueBytes);

// Gives back cycles if they were requested and drops every queued item
// undelivered. Must not be called from inside one of the queue's callbacks.
void AsyncStringMessageQueue_Destruct(_t_AsyncStringMessageQueue* Queue);

// One step: offers at most one item (the oldest error, else the oldest
// message). A call made from inside a callback of a running step returns at
// once.
void AsyncStringMessageQueue_Cycles(_t_AsyncStringMessageQueue* Queue);

// Queues a copy of the strings: MESSAGE_SEND_OK, MESSAGE_SEND_QUEUE_FULL or
// MESSAGE_SEND_FAILED. Delivers nothing.
MessageSendResultType AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(
    _t_AsyncStringMessageQueue* Queue, unsigned short const* const* StringArray,
    unsigned int NumStrings);

MessageSendResultType AsyncStringMessageQueue_ReceivedErrorFromRemoteSide(
    _t_AsyncStringMessageQueue* Queue, unsigned long ErrorCode,
    unsigned short const* const* StringArray, unsigned int NumStrings);

// Hands the strings, unchanged and uncopied, to SendMessage and returns the
// remote side's answer, or MESSAGE_SEND_NOT_DELIVERED when the send failed.
MessageSendResultType AsyncStringMessageQueue_PostMessageToRemoteSide(
    _t_AsyncStringMessageQueue* Queue, unsigned short const* const* StringArray,
    unsigned int NumStrings);

}  // extern "C"
