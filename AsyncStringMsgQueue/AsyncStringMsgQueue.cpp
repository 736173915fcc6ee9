/*
 * Keeps strings from the remote side in two deques, one for errors and one for messages, with a
 * single byte count covering both. A received item passes the budget check, then the request for
 * cycles, and only then is it copied and appended. Each Cycles call offers one head item to a
 * dispatch callback and pops it or keeps it according to the answer; once both deques are empty
 * the cycles are given back. Posting bypasses the deques and the budget. The exported functions
 * cast the opaque handle to the object and forward to it. There is no locking, so one thread must
 * make the calls.
 */
#include "AsyncStringMsgQueue.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "ewhUnixUtils.h"

// Const at both levels: neither the pointers nor the text may be changed through it.
typedef unsigned short const* const* StringArrayType;

// The queue's own copies of an item's strings, each with its terminator.
typedef std::vector<std::vector<unsigned short>> UCStringVector;

struct MessageItemType {
    UCStringVector m_Strings;
};

struct ErrorItemType {
    unsigned long m_ErrorCode;
    MessageItemType m_Message;
};

class AsyncStringMessageQueueImp {
public:
    AsyncStringMessageQueueImp(_MessageQueueCallbacks const& Callbacks, void* ClientData,
                               unsigned int MaxQueueBytes);
    // Gives back cycles through the client, whose exception may pass.
    ~AsyncStringMessageQueueImp() noexcept(false);
    // Copying is ruled out because the object's address is the handle the client knows; a copy
    // would carry m_CyclesRequested under a handle that was never granted cycles.
    AsyncStringMessageQueueImp(AsyncStringMessageQueueImp const&) = delete;
    AsyncStringMessageQueueImp& operator=(AsyncStringMessageQueueImp const&) = delete;

    void Cycles();
    MessageSendResultType ReceivedMessageFromRemoteSide(StringArrayType StringArray, unsigned int NumStrings);
    MessageSendResultType ReceivedErrorFromRemoteSide(unsigned long ErrorCode, StringArrayType StringArray,
                                                      unsigned int NumStrings);
    MessageSendResultType PostMessageToRemoteSide(StringArrayType StringArray, unsigned int NumStrings);

private:
    MessageQueueBool RequestCycles();
    void UnRequestCycles();
    MessageQueueBool AreQueueResourcesExceeded() const;
    MessageQueueBool PushMessageToQueue(StringArrayType StringArray, unsigned int NumStrings);
    MessageQueueBool PushErrorToQueue(unsigned long ErrorCode, StringArrayType StringArray,
                                      unsigned int NumStrings);
    void PopMessageFromQueue();
    void PopErrorFromQueue();
    static std::unique_ptr<unsigned short const*[]> ShallowCopyUCStringVector(UCStringVector const& SourceVector);

    // In both offer methods `Strings` belongs to Cycles, so the pointer array outlives the
    // callback and the pop and is freed there, also after an exception.
    void OfferHeadError(std::unique_ptr<unsigned short const*[]>& Strings);
    void OfferHeadMessage(std::unique_ptr<unsigned short const*[]>& Strings);
    MessageQueueBool TotalCanTake(unsigned long long ItemSize) const;
    template <typename Item>
    MessageQueueBool AppendCounted(std::deque<Item>& Queue, Item&& NewItem, unsigned long long Size);
    template <typename Push>
    MessageSendResultType AcceptFromRemote(Push PushItem);
    void RemoveItemBytes(unsigned long long PoppedItemSize);
    // The object's own address in its opaque form; Imp() is the reverse cast.
    _t_AsyncStringMessageQueue* Handle() { return reinterpret_cast<_t_AsyncStringMessageQueue*>(this); }

    // Deques: appending from inside a callback never moves the head that a
    // running step has handed out.
    std::deque<MessageItemType> m_MessageQueue;
    std::deque<ErrorItemType> m_ErrorQueue;
    _MessageQueueCallbacks m_Callbacks;
    void* m_ClientData;
    // Set while Cycles runs, so that a nested call cannot offer or pop the head a callback is
    // still using.
    MessageQueueBool m_InCycles;
    uint32_t m_MaxQueueBytes;
    // Sum of the budget sizes of the items in both queues. It stays right only if an item has the
    // same size when pushed and when popped, so items must not change while queued.
    uint32_t m_CurQueueBytes;
    // 1 from the moment the client grants cycles until they are given back, which keeps the two
    // notify callbacks paired.
    MessageQueueBool m_CyclesRequested;
};

namespace {

// Budget size of an item: 12 bytes, plus twice the length and 6 per string.
unsigned long long MessageItemSize(UCStringVector const& Strings)
{
    // The strings "ab" and "" are stored as 3 and 1 units, so the size is 12 + (4 + 6) + (0 + 6) =
    // 28. The subtraction relies on each copy holding its terminator; for an empty vector it would
    // wrap.
    unsigned long long Size = 12;
    for (auto const& String : Strings)
        Size += 2ULL * (String.size() - 1) + 6;
    return Size;
}

unsigned long long ErrorItemSize(ErrorItemType const& Item)
{
    // The strings "ab" and "" cost 28 as a message and 44 as an error.
    return MessageItemSize(Item.m_Message.m_Strings) + 16;
}

// Copies the strings with their terminators. False, with `Copies` untouched,
// when a pointer is null or memory runs out.
MessageQueueBool CopyStrings(StringArrayType StringArray, unsigned int NumStrings, UCStringVector& Copies)
{
    // A count too large for reserve throws like any failed allocation, and both end as 0 instead
    // of an exception leaving through the C interface.
    try {
        // A null array is refused only when it should hold something; with a count of 0 the copy
        // succeeds and is empty.
        if (NumStrings > 0 && StringArray == NULL)
            return 0;
        // Built in a local and moved out at the end, so that a null pointer found halfway leaves
        // the caller's vector as it was.
        UCStringVector Strings;
        Strings.reserve(NumStrings);
        for (unsigned int i = 0; i < NumStrings; ++i) {
            EWH_ASSERT(StringArray[ i ] != NULL);
            unsigned short const* String = StringArray[i];
            if (String == NULL)
                return 0;
            // Counts 16-bit units, not bytes. The copy takes one more for the terminator: "ab" has
            // length 2 and 3 units are stored.
            std::size_t Length = 0;
            while (String[Length] != 0)
                ++Length;
            Strings.emplace_back(String, String + Length + 1);
        }
        Copies = std::move(Strings);
        return 1;
    } catch (...) {
        return 0;
    }
}

AsyncStringMessageQueueImp* Imp(_t_AsyncStringMessageQueue* Queue)
{
    return reinterpret_cast<AsyncStringMessageQueueImp*>(Queue);
}

}  // namespace

AsyncStringMessageQueueImp::AsyncStringMessageQueueImp(_MessageQueueCallbacks const& Callbacks,
                                                       void* ClientData, unsigned int MaxQueueBytes)
    : m_Callbacks(Callbacks),
      m_ClientData(ClientData),
      m_InCycles(0),
      m_MaxQueueBytes(MaxQueueBytes),
      m_CurQueueBytes(0),
      m_CyclesRequested(0)
{
    // These checks report and carry on, so an object with missing callbacks can exist. That is why
    // each place that calls one tests it for null first.
    EWH_ASSERT(m_Callbacks.DispatchMessage != NULL);
    EWH_ASSERT(m_Callbacks.DispatchErrorMessage != NULL);
    EWH_ASSERT(m_Callbacks.SendMessage != NULL);
    EWH_ASSERT(m_Callbacks.SendErrorMessage != NULL);
    EWH_ASSERT(m_Callbacks.NotifyCyclesNotNeeded != NULL);
    EWH_ASSERT(m_Callbacks.NotifyCyclesNeeded != NULL);
}

AsyncStringMessageQueueImp::~AsyncStringMessageQueueImp() noexcept(false)
{
    // Comes first, while the object is still whole, because the client is called with this handle.
    // If that call throws, the lines below are skipped, but the deques are still destroyed as
    // members.
    UnRequestCycles();
    m_ErrorQueue.clear();
    m_MessageQueue.clear();
    m_CurQueueBytes = 0;
}

MessageQueueBool AsyncStringMessageQueueImp::RequestCycles()
{
    // The client is asked once for a whole stretch of work, not once per item.
    if (m_CyclesRequested)
        return 1;
    // A missing callback grants nothing.
    MessageQueueBool Granted =
        m_Callbacks.NotifyCyclesNeeded ? m_Callbacks.NotifyCyclesNeeded(Handle(), m_ClientData) : 0;
    // Stores exactly 0 or 1 whatever true value the client returned. After a refusal the flag
    // stays 0, so the next item asks again.
    m_CyclesRequested = Granted ? 1 : 0;
    return m_CyclesRequested;
}

void AsyncStringMessageQueueImp::UnRequestCycles()
{
    if (!m_CyclesRequested)
        return;
    if (m_Callbacks.NotifyCyclesNotNeeded)
        m_Callbacks.NotifyCyclesNotNeeded(Handle(), m_ClientData);
    m_CyclesRequested = 0;
}

MessageQueueBool AsyncStringMessageQueueImp::AreQueueResourcesExceeded() const
{
    // The comparison is strict and looks at what is already queued, not at the new item, so one
    // item may overshoot. With a budget of 100 and 90 bytes queued, an item of 28 is accepted and
    // makes 118; the next one is refused.
    return m_MaxQueueBytes != 0 && m_CurQueueBytes > m_MaxQueueBytes;
}

// An item whose size would take the running total past 32 bits is refused.
MessageQueueBool AsyncStringMessageQueueImp::TotalCanTake(unsigned long long ItemSize) const
{
    // Compares with the room left instead of adding, so nothing can wrap. At a count of 4294967290
    // the room is 5, and even an item without strings, at 12 bytes, is refused.
    return ItemSize <= UINT32_MAX - m_CurQueueBytes;
}

void AsyncStringMessageQueueImp::RemoveItemBytes(unsigned long long PoppedItemSize)
{
    EWH_ASSERT(m_CurQueueBytes >= PoppedItemSize);
    // Stops at 0 if the count were too small; a wrapped value would be huge and make the queue
    // look full.
    m_CurQueueBytes = m_CurQueueBytes >= PoppedItemSize
                          ? static_cast<uint32_t>(m_CurQueueBytes - PoppedItemSize)
                          : 0;
}

// Appends the item and counts its bytes; 0, nothing queued, when the budget
// cannot take it or memory runs out.
template <typename Item>
MessageQueueBool AsyncStringMessageQueueImp::AppendCounted(std::deque<Item>& Queue, Item&& NewItem,
                                                           unsigned long long Size)
{
    // This limit applies even when the client set no budget, because the count itself has 32 bits.
    if (!TotalCanTake(Size))
        return 0;
    try {
        Queue.push_back(std::move(NewItem));
    } catch (...) {
        return 0;
    }
    // Counted only after the append succeeded, so a failed one leaves the total unchanged. The
    // cast loses nothing, as TotalCanTake has bounded the size.
    m_CurQueueBytes += static_cast<uint32_t>(Size);
    return 1;
}

MessageQueueBool AsyncStringMessageQueueImp::PushMessageToQueue(StringArrayType StringArray,
                                                                unsigned int NumStrings)
{
    EWH_ASSERT(( StringArray != NULL ) && ( NumStrings > 0 ));
    MessageItemType Item;
    if (!CopyStrings(StringArray, NumStrings, Item.m_Strings))
        return 0;
    // Measured before the item is moved into the queue; afterwards its vector is empty and the
    // size would come out as 12.
    unsigned long long Size = MessageItemSize(Item.m_Strings);
    return AppendCounted(m_MessageQueue, std::move(Item), Size);
}

MessageQueueBool AsyncStringMessageQueueImp::PushErrorToQueue(unsigned long ErrorCode,
                                                              StringArrayType StringArray,
                                                              unsigned int NumStrings)
{
    EWH_ASSERT(( StringArray != NULL ) && ( NumStrings > 0 ));
    ErrorItemType Item{ErrorCode, {}};
    if (!CopyStrings(StringArray, NumStrings, Item.m_Message.m_Strings))
        return 0;
    // Measured before the move, as for a message, and with the error formula that
    // PopErrorFromQueue uses again.
    unsigned long long Size = ErrorItemSize(Item);
    return AppendCounted(m_ErrorQueue, std::move(Item), Size);
}

void AsyncStringMessageQueueImp::PopMessageFromQueue()
{
    // Needs a non-empty queue. The size is worked out first, because pop_front destroys the
    // strings it is computed from.
    unsigned long long PoppedItemSize = MessageItemSize(m_MessageQueue.front().m_Strings);
    m_MessageQueue.pop_front();
    RemoveItemBytes(PoppedItemSize);
}

void AsyncStringMessageQueueImp::PopErrorFromQueue()
{
    // Must use the error size, not the message size, or 16 bytes per error would stay counted for
    // good.
    unsigned long long PoppedItemSize = ErrorItemSize(m_ErrorQueue.front());
    m_ErrorQueue.pop_front();
    RemoveItemBytes(PoppedItemSize);
}

// Pointers to the item's own strings; never null, even for no strings.
std::unique_ptr<unsigned short const*[]>
AsyncStringMessageQueueImp::ShallowCopyUCStringVector(UCStringVector const& SourceVector)
{
    EWH_ASSERT(SourceVector.size() > 0);
    // Only the pointer array is new. The text stays owned by the queued item, so the pointers
    // dangle once that item is popped.
    std::unique_ptr<unsigned short const*[]> Pointers(new unsigned short const*[SourceVector.size()]);
    for (std::size_t i = 0; i < SourceVector.size(); ++i)
        Pointers[i] = SourceVector[i].data();
    return Pointers;
}

// A full queue refuses the item; otherwise cycles are asked for and the item queued.
template <typename Push>
MessageSendResultType AsyncStringMessageQueueImp::AcceptFromRemote(Push PushItem)
{
    // Tested before cycles are requested, so a full queue refuses without calling the client.
    if (AreQueueResourcesExceeded())
        return MESSAGE_SEND_QUEUE_FULL;
    // Cycles come before the push, so that no item is queued without a promise to process it. If
    // the push then fails, the request stands, and the next Cycles call gives it back if both
    // queues are empty.
    if (!RequestCycles())
        return MESSAGE_SEND_FAILED;
    return PushItem() ? MESSAGE_SEND_OK : MESSAGE_SEND_FAILED;
}

MessageSendResultType AsyncStringMessageQueueImp::ReceivedMessageFromRemoteSide(StringArrayType StringArray,
                                                                                unsigned int NumStrings)
{
    EWH_ASSERT(( StringArray != NULL ) && ( NumStrings > 0 ));
    // Capturing by reference is enough, since AcceptFromRemote runs the lambda before it returns.
    return AcceptFromRemote([&] { return PushMessageToQueue(StringArray, NumStrings); });
}

MessageSendResultType AsyncStringMessageQueueImp::ReceivedErrorFromRemoteSide(unsigned long ErrorCode,
                                                                              StringArrayType StringArray,
                                                                              unsigned int NumStrings)
{
    EWH_ASSERT(( StringArray != NULL ) && ( NumStrings > 0 ));
    return AcceptFromRemote([&] { return PushErrorToQueue(ErrorCode, StringArray, NumStrings); });
}

MessageSendResultType AsyncStringMessageQueueImp::PostMessageToRemoteSide(StringArrayType StringArray,
                                                                          unsigned int NumStrings)
{
    EWH_ASSERT(( StringArray != NULL ) && ( NumStrings > 0 ));
    // Stays MESSAGE_SEND_OK if the callback returns true without storing an answer.
    MessageSendResultType RetVal = MESSAGE_SEND_OK;
    MessageQueueBool Sent = m_Callbacks.SendMessage
                                ? m_Callbacks.SendMessage(Handle(), m_ClientData, StringArray, NumStrings, &RetVal)
                                : 0;
    // A failed send overrides whatever the callback may have stored.
    if (!Sent)
        RetVal = MESSAGE_SEND_NOT_DELIVERED;
    // Only reports; a value outside the range is still returned to the caller.
    EWH_ASSERT(( RetVal >= MESSAGE_SEND_OK ) && ( RetVal < MESSAGE_SEND_AFTER_LAST ));
    return RetVal;
}

// The head error stays unless the client took it; a missing callback takes nothing.
void AsyncStringMessageQueueImp::OfferHeadError(std::unique_ptr<unsigned short const*[]>& Strings)
{
    ErrorItemType const& Head = m_ErrorQueue.front();
    Strings = ShallowCopyUCStringVector(Head.m_Message.m_Strings);
    unsigned int Count = static_cast<unsigned int>(Head.m_Message.m_Strings.size());
    MessageQueueBool Delivered =
        m_Callbacks.DispatchErrorMessage
            ? m_Callbacks.DispatchErrorMessage(Handle(), m_ClientData, Head.m_ErrorCode, Strings.get(), Count)
            : 0;
    // Head refers into the deque and is dangling after this pop, so nothing may use it from here
    // on.
    if (Delivered)
        PopErrorFromQueue();
}

// A missing dispatch callback keeps the message, as a retry would.
void AsyncStringMessageQueueImp::OfferHeadMessage(std::unique_ptr<unsigned short const*[]>& Strings)
{
    MessageItemType const& Head = m_MessageQueue.front();
    Strings = ShallowCopyUCStringVector(Head.m_Strings);
    unsigned int Count = static_cast<unsigned int>(Head.m_Strings.size());
    // Goes back to the remote side as 0 if the client reports an error without setting a code.
    unsigned long ErrorCode = 0;
    MessageDispatchResultType DispatchResult =
        m_Callbacks.DispatchMessage
            ? m_Callbacks.DispatchMessage(Handle(), m_ClientData, Strings.get(), Count, &ErrorCode)
            : MESSAGE_DISPATCH_RETRY;
    switch (DispatchResult) {
    case MESSAGE_DISPATCH_OK:
        PopMessageFromQueue();
        break;
    case MESSAGE_DISPATCH_ERROR: {
        // The error carries the message's own strings back with the code. They still live in the
        // queued item, so the pop has to come after the send. It happens whether or not the send
        // worked: a failed one is reported, not tried again.
        MessageSendResultType SendErrorResultCode = MESSAGE_SEND_OK;
        MessageQueueBool SendErrorResult =
            m_Callbacks.SendErrorMessage
                ? m_Callbacks.SendErrorMessage(Handle(), m_ClientData, ErrorCode, Strings.get(), Count,
                                               &SendErrorResultCode)
                : 0;
        EWH_ASSERT(SendErrorResult && ( SendErrorResultCode == MESSAGE_SEND_OK ));
        PopMessageFromQueue();
        break;
    }
    case MESSAGE_DISPATCH_RETRY:
        break;
    default:
        EWH_ASSERT(( DispatchResult >= MESSAGE_DISPATCH_OK ) && ( DispatchResult < MESSAGE_DISPATCH_AFTER_LAST ));
        EWH_ASSERT(false);
        break;
    }
}

// The single place where queued items leave for the client. At most one is offered per call, so a
// client with a backlog must keep calling.
void AsyncStringMessageQueueImp::Cycles()
{
    if (m_InCycles)
        return;
    m_InCycles = 1;
    std::unique_ptr<unsigned short const*[]> Strings;
    try {
        // While an error is at the head, messages are not reached: an error the client keeps
        // declining holds them back.
        if (!m_ErrorQueue.empty())
            OfferHeadError(Strings);
        else if (!m_MessageQueue.empty())
            OfferHeadMessage(Strings);
        // Tested after the offer, so that items a callback has just added keep the cycles going.
        // It also covers a call that found nothing queued.
        if (m_ErrorQueue.empty() && m_MessageQueue.empty())
            UnRequestCycles();
    } catch (...) {
        // An exception from a callback ends here. If it came before the pop, the item is still at
        // the head and will be offered again.
        EWH_ASSERT(false);
    }
    // Reached on the normal path and after an exception alike; without clearing the flag, later
    // calls would return at once and the queue would stand still.
    Strings.reset();
    m_InCycles = 0;
}

_t_AsyncStringMessageQueue* AsyncStringMessageQueue_Construct(_MessageQueueCallbacks const* pCallbacks,
                                                              void* ClientData, uint32_t MaxQueueBytes)
{
    EWH_ASSERT(pCallbacks != NULL);
    // The check above only reports, so the null table has to be turned away here before it is
    // dereferenced.
    if (pCallbacks == NULL)
        return NULL;
    try {
        auto* Queue = new AsyncStringMessageQueueImp(*pCallbacks, ClientData, MaxQueueBytes);
        return reinterpret_cast<_t_AsyncStringMessageQueue*>(Queue);
    } catch (...) {
        return NULL;
    }
}

void AsyncStringMessageQueue_Destruct(_t_AsyncStringMessageQueue* Queue)
{
    EWH_ASSERT(Queue != NULL);
    // Needs no null test of its own, since deleting a null pointer does nothing.
    delete Imp(Queue);
}

void AsyncStringMessageQueue_Cycles(_t_AsyncStringMessageQueue* Queue)
{
    EWH_ASSERT(Queue != NULL);
    if (Queue != NULL)
        Imp(Queue)->Cycles();
}

MessageSendResultType AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(_t_AsyncStringMessageQueue* Queue,
                                                                            StringArrayType StringArray,
                                                                            unsigned int NumStrings)
{
    EWH_ASSERT(( Queue != NULL ) && ( StringArray != NULL ) && ( NumStrings > 0 ));
    // Null strings are not tested here; CopyStrings refuses them further down with the same
    // result.
    if (Queue == NULL)
        return MESSAGE_SEND_FAILED;
    return Imp(Queue)->ReceivedMessageFromRemoteSide(StringArray, NumStrings);
}

MessageSendResultType AsyncStringMessageQueue_ReceivedErrorFromRemoteSide(_t_AsyncStringMessageQueue* Queue,
                                                                          unsigned long ErrorCode,
                                                                          StringArrayType StringArray,
                                                                          unsigned int NumStrings)
{
    EWH_ASSERT(( Queue != NULL ) && ( StringArray != NULL ) && ( NumStrings > 0 ));
    if (Queue == NULL)
        return MESSAGE_SEND_FAILED;
    return Imp(Queue)->ReceivedErrorFromRemoteSide(ErrorCode, StringArray, NumStrings);
}

MessageSendResultType AsyncStringMessageQueue_PostMessageToRemoteSide(_t_AsyncStringMessageQueue* Queue,
                                                                      StringArrayType StringArray,
                                                                      unsigned int NumStrings)
{
    EWH_ASSERT(( Queue != NULL ) && ( StringArray != NULL ) && ( NumStrings > 0 ));
    // Differs from the receiving functions: nothing was handed to the send callback, so the result
    // is the one for a failed send.
    if (Queue == NULL)
        return MESSAGE_SEND_NOT_DELIVERED;
    return Imp(Queue)->PostMessageToRemoteSide(StringArray, NumStrings);
}
