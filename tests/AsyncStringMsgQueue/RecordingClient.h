// A queue client for tests: implements the six callbacks, records every call
// and answers as the test sets it up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "AsyncStringMsgQueue.h"

// UTF-16 strings in the queue's form (NUL-terminated, host order), owned by
// the test; entries may be made null.
class Strings {
public:
    Strings(std::initializer_list<std::u16string> Texts);
    Strings(Strings const& Other);
    Strings& operator=(Strings const& Other);
    Strings(Strings&&) = default;
    Strings& operator=(Strings&&) = default;
    unsigned short const* const* array() const { return m_Pointers.data(); }
    unsigned int count() const { return static_cast<unsigned int>(m_Pointers.size()); }
    void SetNull(std::size_t Index) { m_Pointers.at(Index) = nullptr; }

private:
    std::vector<std::vector<unsigned short>> m_Units;
    std::vector<unsigned short const*> m_Pointers;
};

// One callback call as the client saw it.
struct Call {
    std::string what;  // "needed", "not-needed", "send", "send-error", "dispatch", "dispatch-error"
    unsigned long code = 0;
    std::vector<std::u16string> strings;
    unsigned short const* const* array = nullptr;  // only to compare: freed after the call
    std::vector<unsigned short const*> pointers;   // its entries, taken during the call
    unsigned int count = 0;
    _t_AsyncStringMessageQueue* queue = nullptr;
    void* client = nullptr;
};

class RecordingClient {
public:
    // The table to construct a queue with; the client data is the recorder.
    static _MessageQueueCallbacks const kCallbacks;

    struct SendAnswer {
        MessageQueueBool ok = 1;
        bool store = true;
        uint32_t value = MESSAGE_SEND_OK;
    };

    RecordingClient() { calls.reserve(64); }

    // Answers.
    MessageQueueBool grantCycles = 1;
    MessageQueueBool deliverErrors = 1;
    SendAnswer send, sendError;
    // Runs inside DispatchMessage and gives its result; unset answers OK.
    std::function<MessageDispatchResultType(unsigned long* ErrorCode)> dispatch;
    // Run inside the callback of that name (they may throw).
    std::function<void()> onCyclesNeeded, onCyclesNotNeeded, onDispatchError, onSendError;

    std::vector<Call> calls;

    // The calls since the last take.
    std::vector<Call> Take();
    // Only their names.
    std::vector<std::string> TakeNames();

    void Record(Call call) { calls.push_back(std::move(call)); }
};

// The strings of a callback, copied up to their terminators.
std::vector<std::u16string> CopyTexts(unsigned short const* const* StringArray, unsigned int NumStrings);
