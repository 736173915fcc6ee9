// The script message queue against a model of its rules: receives,
// posts and cycle steps, with callbacks that answer as the input says and
// may call back into the queue (receives, posts and cycle steps from inside
// a dispatch or a send). Every callback the queue makes is recorded with
// what it answered; the model then runs the same operation and must make
// the same calls, in the same order, with the same strings, and give the
// same results.
#include "AsyncStringMsgQueue.h"
#include "FuzzSupport.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Text = std::u16string;

std::string Show(const std::vector<Text>& strings)
{
    std::string out = "[";
    for (const Text& s : strings) {
        out += "\"";
        for (char16_t c : s)
            out += c < 128 && c >= 32 ? char(c) : '?';
        out += "\"";
    }
    return out + "]";
}

// The strings of one call as the caller hands them in.
struct Strings {
    std::vector<Text> texts;
    // The text drawn for this index is kept in texts but not handed over; -1 means no null.
    int nullAt = -1;        // a null string pointer at this index
    bool nullArray = false; // only with no strings
    // Storage behind Array(). It points into texts, so the object must stay in place and unchanged
    // while the queue uses the array.
    std::vector<const unsigned short*> pointers;

    const unsigned short* const* Array()
    {
        if (nullArray)
            return nullptr;
        pointers.clear();
        for (size_t i = 0; i < texts.size(); ++i)
            pointers.push_back(int(i) == nullAt ? nullptr : reinterpret_cast<const unsigned short*>(texts[i].c_str()));
        // An entry past the count keeps the array non-null even with no strings, which makes that
        // case differ from nullArray.
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

Strings ReadStrings(FuzzInput& in)
{
    Strings s;
    // The low two bits give the count, bits 4 and 5 together ask for a null entry, and bit 6 for a
    // null array when there are no strings. 0x32 means two strings, one of them handed over as
    // null.
    const uint8_t shape = in.U8();
    const unsigned count = shape % 4;
    for (unsigned i = 0; i < count; ++i) {
        Text text;
        const unsigned length = in.Choose(5);
        for (unsigned k = 0; k < length; ++k)
            text += char16_t('a' + in.Choose(26));
        s.texts.push_back(text);
    }
    if (count > 0 && (shape & 0x30) == 0x30)
        s.nullAt = int(in.Choose(count));
    if (count == 0 && (shape & 0x40))
        s.nullArray = true;
    return s;
}

enum class OpKind { ReceiveMessage, ReceiveError, Post, Cycles };

struct Op {
    OpKind kind = OpKind::Cycles;
    Strings strings;
    unsigned long code = 0;
};

// Used for the top-level operations and for those nested in callbacks. The code is drawn after the
// strings, and only for a received error.
Op ReadOp(FuzzInput& in)
{
    Op op;
    const uint8_t k = in.U8();
    op.kind = static_cast<OpKind>(k % 4);
    if (op.kind != OpKind::Cycles)
        op.strings = ReadStrings(in);
    if (op.kind == OpKind::ReceiveError)
        op.code = in.U8();
    return op;
}

enum class CallKind { CyclesNeeded, CyclesNotNeeded, Send, SendError, Dispatch, DispatchError };

// Indexed by CallKind, so both lists must keep the same order.
const char* const kCallNames[] = {"NotifyCyclesNeeded", "NotifyCyclesNotNeeded", "SendMessage",
                                  "SendErrorMessage", "DispatchMessage", "DispatchErrorMessage"};

// One callback as the queue made it, and what the client answered.
struct Call {
    CallKind kind;
    std::vector<Text> strings;
    unsigned long code = 0;
    uint32_t answer = 0;       // truth value, or the dispatch result
    bool stores = false;       // stores through the result or code pointer
    uint32_t stored = 0;
    std::vector<Op> nested;    // operations on the queue from inside the callback
    // One result for each entry of nested, at the same index; the model's replay must give the
    // same values.
    std::vector<uint32_t> nestedResults;
};

// The log is read after the queue is gone, so the text itself is copied. A null entry fails here,
// since a receive with one must be refused.
std::vector<Text> Copy(const unsigned short* const* array, unsigned count)
{
    std::vector<Text> texts;
    for (unsigned i = 0; i < count; ++i) {
        FUZZ_CHECK(array && array[i], "the queue handed out a null string");
        texts.push_back(Text(reinterpret_cast<const char16_t*>(array[i])));
    }
    return texts;
}

// ---- the real queue ----

struct RealSide {
    FuzzInput* in = nullptr;
    _t_AsyncStringMessageQueue* queue = nullptr;
    std::vector<Call> log;
    // Number of callbacks whose nested operations are running now.
    int depth = 0;
    const unsigned short* const* postArray = nullptr;  // the array of the post running now

    uint32_t Run(Op& op);

    // Records the call and draws the client's answer; nested operations run
    // after the call is recorded, so the log is in the order of the calls.
    size_t Begin(CallKind kind, std::vector<Text> strings, unsigned long code, bool mayNest)
    {
        Call call;
        call.kind = kind;
        call.strings = std::move(strings);
        call.code = code;
        // Bit 0 is the truth value, bit 1 whether something is stored, bits 2 and up choose the
        // stored value, and the top three bits the number of nested operations. For a send, 0x43
        // answers true, stores 4 (16 % 6 = 4) and runs two nested operations.
        const uint8_t decision = in->U8();
        switch (kind) {
        case CallKind::Dispatch: {
            static const int32_t kResults[] = {0, 1, 2, 3, 7, -1};
            // A result of -1 is held as 0xFFFFFFFF; Dispatch and the model both cast it back to
            // int32_t.
            call.answer = uint32_t(kResults[decision % 6]);
            break;
        }
        default:
            call.answer = decision & 1;
            break;
        }
        call.stores = (decision & 2) != 0;
        if (call.stores) {
            static const uint32_t kStored[] = {0, 1, 2, 3, 4, 9};
            call.stored = kind == CallKind::Dispatch ? in->U8() : kStored[(decision >> 2) % 6];
        }
        // Nested operations are drawn only at depth 0 and 1, which bounds the recursion. They are
        // read from the input before the first of them runs.
        if (mayNest && depth < 2) {
            const unsigned nested = (decision >> 5) % 3;
            for (unsigned i = 0; i < nested; ++i)
                call.nested.push_back(ReadOp(*in));
        }
        log.push_back(std::move(call));
        // Nested calls append to the log and can reallocate it, so the entry is reached by index
        // and not by a reference held over Run.
        const size_t index = log.size() - 1;
        ++depth;
        for (size_t i = 0; i < log[index].nested.size(); ++i) {
            // A copy, so that its strings and pointer array stay put while nested calls grow the
            // log.
            Op op = log[index].nested[i];
            const uint32_t result = Run(op);
            log[index].nestedResults.push_back(result);
        }
        --depth;
        return index;
    }
};

// What the callbacks record into. It must be set before the queue is constructed and stay set
// through its destruction, which may still call back.
RealSide* gReal = nullptr;

// The queue handle is stored once Construct has returned, so a callback made during construction
// would fail the first check.
void CheckHandle(_t_AsyncStringMessageQueue* queue, void* client)
{
    FUZZ_CHECK(queue == gReal->queue, "a callback got another queue handle");
    FUZZ_CHECK(client == gReal, "a callback got other client data");
}

// Nesting is off for both cycle callbacks, so they answer without calling back into the queue.
MessageQueueBool CyclesNeeded(_t_AsyncStringMessageQueue* queue, void* client)
{
    CheckHandle(queue, client);
    return MessageQueueBool(gReal->log[gReal->Begin(CallKind::CyclesNeeded, {}, 0, false)].answer);
}

MessageQueueBool CyclesNotNeeded(_t_AsyncStringMessageQueue* queue, void* client)
{
    CheckHandle(queue, client);
    // The answer is recorded, but the model gives the cycles back whatever it is.
    return MessageQueueBool(gReal->log[gReal->Begin(CallKind::CyclesNotNeeded, {}, 0, false)].answer);
}

MessageQueueBool Send(_t_AsyncStringMessageQueue* queue, void* client, const unsigned short* const* array,
                      unsigned count, MessageSendResultType* result)
{
    CheckHandle(queue, client);
    // Checked before Begin, whose nested posts change postArray for a while.
    FUZZ_CHECK(array == gReal->postArray, "a post did not hand on the caller's array");
    FUZZ_CHECK(*result == MESSAGE_SEND_OK, "a post's result did not start at MESSAGE_SEND_OK");
    // The post hands on what it was given, null entries included.
    std::vector<Text> texts;
    // Drawn strings have only lower-case letters, so the marker <null> cannot be mistaken for one.
    // The model puts in the same marker.
    for (unsigned i = 0; array && i < count; ++i)
        texts.push_back(array[i] ? Text(reinterpret_cast<const char16_t*>(array[i])) : Text(u"<null>"));
    const size_t index = gReal->Begin(CallKind::Send, texts, 0, true);
    // Taken after Begin has returned, when nested calls can no longer move the log. The callbacks
    // below do the same.
    const Call& call = gReal->log[index];
    if (call.stores)
        *result = MessageSendResultType(call.stored);
    return MessageQueueBool(call.answer);
}

MessageQueueBool SendError(_t_AsyncStringMessageQueue* queue, void* client, unsigned long code,
                           const unsigned short* const* array, unsigned count, MessageSendResultType* result)
{
    CheckHandle(queue, client);
    const size_t index = gReal->Begin(CallKind::SendError, Copy(array, count), code, true);
    const Call& call = gReal->log[index];
    if (call.stores)
        *result = MessageSendResultType(call.stored);
    return MessageQueueBool(call.answer);
}

MessageDispatchResultType Dispatch(_t_AsyncStringMessageQueue* queue, void* client,
                                   const unsigned short* const* array, unsigned count, unsigned long* code)
{
    CheckHandle(queue, client);
    FUZZ_CHECK(array != nullptr, "a dispatch got a null array");
    // The model relies on this start value: when the client stores nothing, it expects the error
    // to go out with code 0.
    FUZZ_CHECK(*code == 0, "a dispatch's error code did not start at 0");
    const size_t index = gReal->Begin(CallKind::Dispatch, Copy(array, count), 0, true);
    const Call& call = gReal->log[index];
    if (call.stores)
        *code = call.stored;
    return MessageDispatchResultType(int32_t(call.answer));
}

MessageQueueBool DispatchError(_t_AsyncStringMessageQueue* queue, void* client, unsigned long code,
                               const unsigned short* const* array, unsigned count)
{
    CheckHandle(queue, client);
    FUZZ_CHECK(array != nullptr, "an error dispatch got a null array");
    return MessageQueueBool(gReal->log[gReal->Begin(CallKind::DispatchError, Copy(array, count), code, true)].answer);
}

// Filled by position. The first two have the same type, so swapping them would still compile.
const _MessageQueueCallbacks kCallbacks = {CyclesNeeded, CyclesNotNeeded, Send, SendError, Dispatch, DispatchError};

uint32_t RealSide::Run(Op& op)
{
    const unsigned count = unsigned(op.strings.texts.size());
    const unsigned short* const* array = op.strings.Array();
    switch (op.kind) {
    case OpKind::ReceiveMessage:
        return AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(queue, array, count);
    case OpKind::ReceiveError:
        return AsyncStringMessageQueue_ReceivedErrorFromRemoteSide(queue, op.code, array, count);
    case OpKind::Post: {
        // A post can run inside the send callback of another post, so the outer array is put back
        // afterwards.
        const unsigned short* const* outer = postArray;
        postArray = array;
        const uint32_t result = AsyncStringMessageQueue_PostMessageToRemoteSide(queue, array, count);
        postArray = outer;
        return result;
    }
    case OpKind::Cycles:
        AsyncStringMessageQueue_Cycles(queue);
        return 0;
    }
    return 0;
}

// ---- the model ----

struct Item {
    unsigned long code;
    std::vector<Text> strings;
};

// Bytes an entry counts against the budget. A message with "ab" and an empty string counts 12 + 10
// + 6 = 28, an error with "abc" 28 + 12 = 40.
uint64_t ItemSize(const std::vector<Text>& strings, bool error)
{
    uint64_t size = error ? 28 : 12;
    for (const Text& s : strings)
        size += 2 * s.size() + 6;
    return size;
}

class ModelQueue {
public:
    // Keeps a reference to the log, which must be complete and outlive the model. The client's
    // answers come from there, so the model decides just what the queue should do with them.
    ModelQueue(const std::vector<Call>& log, uint32_t budget) : log_(log), budget_(budget) {}

    uint32_t Run(const Op& op)
    {
        switch (op.kind) {
        case OpKind::ReceiveMessage:
        case OpKind::ReceiveError:
            return Receive(op);
        case OpKind::Post: {
            std::vector<Text> texts;
            if (!op.strings.nullArray) {
                for (size_t i = 0; i < op.strings.texts.size(); ++i)
                    texts.push_back(int(i) == op.strings.nullAt ? Text(u"<null>") : op.strings.texts[i]);
            }
            const Call& call = Expect(CallKind::Send, texts, 0);
            // A false answer overrides a stored result: with 4 stored and false returned, the post
            // gives MESSAGE_SEND_NOT_DELIVERED. Posts go straight to the client and leave the
            // queued entries and bytes_ alone.
            uint32_t result = call.stores ? call.stored : 0;
            if (!call.answer)
                result = MESSAGE_SEND_NOT_DELIVERED;
            return result;
        }
        case OpKind::Cycles:
            Cycles();
            return 0;
        }
        return 0;
    }

    // Entries still queued are dropped without a dispatch. The one call expected is the notice
    // that cycles are no longer needed, if they had been granted.
    void Destroy()
    {
        GiveBackCycles();
        messages_.clear();
        errors_.clear();
    }

    size_t Consumed() const { return next_; }

private:
    uint32_t Receive(const Op& op)
    {
        // Looks at the bytes already held, not at the new entry, so one entry may go over the
        // budget. With budget 64 and five empty messages (60 bytes), a sixth is taken (72) and a
        // seventh refused. Budget 0 means no limit.
        if (budget_ != 0 && bytes_ > budget_)
            return MESSAGE_SEND_QUEUE_FULL;
        // Asked once until the cycles are given back. After a refusal requested_ stays false, so
        // the next receive asks again.
        if (!requested_)
            requested_ = Expect(CallKind::CyclesNeeded, {}, 0).answer != 0;
        if (!requested_)
            return MESSAGE_SEND_FAILED;
        // Comes after the request for cycles, so a receive that fails here may still have made
        // that call and left the cycles granted with nothing queued. The next step then gives them
        // back.
        if (op.strings.nullAt >= 0)
            return MESSAGE_SEND_FAILED;
        const bool error = op.kind == OpKind::ReceiveError;
        const uint64_t size = ItemSize(op.strings.texts, error);
        // Written as a subtraction so the test itself cannot wrap; bytes_ has 32 bits.
        if (size > UINT32_MAX - bytes_)
            return MESSAGE_SEND_FAILED;
        (error ? errors_ : messages_).push_back({op.code, op.strings.texts});
        bytes_ += uint32_t(size);
        return MESSAGE_SEND_OK;
    }

    // Handles at most one entry a step, errors before messages.
    void Cycles()
    {
        // A step asked for from inside a callback of a running step does nothing, so the entry
        // being dispatched is not dispatched again or popped under it.
        if (inCycles_)
            return;
        inCycles_ = true;
        if (!errors_.empty()) {
            const Item head = errors_.front();
            // Nested receives add at the back, so the head popped here is still the one
            // dispatched. A false answer leaves it for the next step.
            if (Expect(CallKind::DispatchError, head.strings, head.code).answer)
                Pop(errors_, true);
        } else if (!messages_.empty()) {
            const Item head = messages_.front();
            const Call& call = Expect(CallKind::Dispatch, head.strings, 0);
            const int32_t result = int32_t(call.answer);
            if (result == MESSAGE_DISPATCH_OK) {
                Pop(messages_, false);
            } else if (result == MESSAGE_DISPATCH_ERROR) {
                // The message goes back as an error with the client's code, then is dropped
                // whatever this call answers. It is popped afterwards, so nested receives still
                // find its bytes counted. With results other than OK and ERROR it stays queued and
                // is dispatched again in a later step.
                Expect(CallKind::SendError, head.strings, call.stores ? call.stored : 0);
                Pop(messages_, false);
            }
        }
        // Tested after the dispatch, so entries received during it keep the cycles. A step that
        // finds nothing queued also ends here.
        if (errors_.empty() && messages_.empty())
            GiveBackCycles();
        inCycles_ = false;
    }

    // The flag must match the queue, or bytes_ loses a different size than Receive added.
    void Pop(std::deque<Item>& queue, bool error)
    {
        bytes_ -= uint32_t(ItemSize(queue.front().strings, error));
        queue.pop_front();
    }

    void GiveBackCycles()
    {
        if (!requested_)
            return;
        Expect(CallKind::CyclesNotNeeded, {}, 0);
        requested_ = false;
    }

    // The next recorded call must be this one; its nested operations are
    // then run on the model and must give what they gave on the queue.
    const Call& Expect(CallKind kind, const std::vector<Text>& strings, unsigned long code)
    {
        FUZZ_CHECK(next_ < log_.size(), std::string("the model expects ") + kCallNames[int(kind)] +
                                            " but the queue made no further call");
        // Moved on before the nested operations run, because their calls follow this one in the
        // log.
        const Call& call = log_[next_++];
        FUZZ_CHECK(call.kind == kind, std::string("the queue called ") + kCallNames[int(call.kind)] +
                                          ", the model expects " + kCallNames[int(kind)]);
        FUZZ_CHECK(call.strings == strings, std::string(kCallNames[int(kind)]) + " got " + Show(call.strings) +
                                                ", the model expects " + Show(strings));
        FUZZ_CHECK(call.code == code, std::string(kCallNames[int(kind)]) + " got code " + std::to_string(call.code) +
                                          ", the model expects " + std::to_string(code));
        for (size_t i = 0; i < call.nested.size(); ++i) {
            const uint32_t result = Run(call.nested[i]);
            FUZZ_CHECK(result == call.nestedResults[i], "a nested operation gave " +
                                                            std::to_string(call.nestedResults[i]) +
                                                            ", the model " + std::to_string(result));
        }
        return call;
    }

    const std::vector<Call>& log_;
    // Index of the next recorded call to be matched.
    size_t next_ = 0;
    std::deque<Item> messages_;
    std::deque<Item> errors_;
    uint32_t budget_;
    uint32_t bytes_ = 0;
    bool requested_ = false;
    bool inCycles_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t budgetChoice = in.U8();
    // A first byte below 64 means no limit, the others a budget of 64 to 255 bytes, small enough
    // to be passed after a few entries.
    const uint32_t budget = budgetChoice < 64 ? 0 : budgetChoice;

    RealSide real;
    real.in = &in;
    gReal = &real;
    real.queue = AsyncStringMessageQueue_Construct(&kCallbacks, &real, budget);
    FUZZ_CHECK(real.queue != nullptr, "Construct failed");

    // The operations and their results; the model replays them afterwards
    // against the recorded calls.
    std::vector<Op> ops;
    std::vector<uint32_t> results;
    for (int step = 0; step < 100 && !in.empty(); ++step) {
        ops.push_back(ReadOp(in));
        // Run fills the pointer array inside the stored operation. Nested operations go to the
        // log, so ops does not grow meanwhile.
        results.push_back(real.Run(ops.back()));
    }
    // Destroyed before the replay, so the calls it makes are in the log for Destroy to match.
    AsyncStringMessageQueue_Destruct(real.queue);
    gReal = nullptr;

    ModelQueue model(real.log, budget);
    for (size_t i = 0; i < ops.size(); ++i) {
        const uint32_t want = model.Run(ops[i]);
        FUZZ_CHECK(results[i] == want, "operation " + std::to_string(i) + " gave " + std::to_string(results[i]) +
                                           ", the model " + std::to_string(want));
    }
    model.Destroy();
    // Expect finds calls that are missing or different; this finds calls left over at the end.
    FUZZ_CHECK(model.Consumed() == real.log.size(),
               "the queue made " + std::to_string(real.log.size() - model.Consumed()) + " calls the model does not");
    return 0;
}
