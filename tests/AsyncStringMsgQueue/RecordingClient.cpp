/*
 * Turns each callback of the queue into a Call record and answers it from fields the test has set.
 * The client data pointer leads from the plain callback functions back to the recorder. Each
 * callback records first, then runs its hook if it has one, and answers last, so a call stays on
 * record even when the hook throws. Strings supplies the input arrays, and Take hands the records
 * over and starts a new list.
 */
#include "RecordingClient.h"

Strings::Strings(std::initializer_list<std::u16string> Texts)
{
    for (auto const& Text : Texts) {
        std::vector<unsigned short> Units(Text.begin(), Text.end());
        // The terminator also gives an empty text a buffer of one unit, so its pointer is not null
        // and differs from an entry made null.
        Units.push_back(0);
        m_Units.push_back(std::move(Units));
    }
    for (auto const& Units : m_Units)
        m_Pointers.push_back(Units.data());
}

// A memberwise copy would leave the pointers aimed at the other object's buffers. They are rebuilt
// on the copied units, and entries made null stay null.
Strings::Strings(Strings const& Other) : m_Units(Other.m_Units)
{
    for (std::size_t i = 0; i < m_Units.size(); ++i)
        m_Pointers.push_back(Other.m_Pointers[i] != nullptr ? m_Units[i].data() : nullptr);
}

Strings& Strings::operator=(Strings const& Other)
{
    // Assigning from an rvalue picks the defaulted move, so this does not call itself. Moving the
    // vectors hands over their buffers, which keeps the copied pointers valid.
    Strings Copy(Other);
    *this = std::move(Copy);
    return *this;
}

// A null entry gives an empty text, just like an empty string; only the recorded pointers tell
// them apart. The array itself must not be null unless NumStrings is 0.
std::vector<std::u16string> CopyTexts(unsigned short const* const* StringArray, unsigned int NumStrings)
{
    std::vector<std::u16string> Texts;
    for (unsigned int i = 0; i < NumStrings; ++i) {
        std::u16string Text;
        if (StringArray[i] != nullptr)
            for (unsigned short const* Unit = StringArray[i]; *Unit != 0; ++Unit)
                Text.push_back(static_cast<char16_t>(*Unit));
        Texts.push_back(std::move(Text));
    }
    return Texts;
}

std::vector<Call> RecordingClient::Take()
{
    std::vector<Call> Taken;
    Taken.swap(calls);
    // The swap gave away the reserved storage, so it is reserved again; the next 64 records then
    // need no regrowth of the list.
    calls.reserve(64);
    return Taken;
}

std::vector<std::string> RecordingClient::TakeNames()
{
    std::vector<std::string> Names;
    for (auto const& Taken : Take())
        Names.push_back(Taken.what);
    return Names;
}

namespace {

// Valid only while the client data given at construction is a RecordingClient that is still alive.
RecordingClient& Of(void* ClientData)
{
    return *static_cast<RecordingClient*>(ClientData);
}

Call Named(char const* What, _t_AsyncStringMessageQueue* Queue, void* ClientData)
{
    Call Made;
    Made.what = What;
    Made.queue = Queue;
    Made.client = ClientData;
    return Made;
}

// Copies the texts during the callback, as the array may be freed afterwards. A null array leaves
// strings and pointers empty but still records the count.
Call WithStrings(Call Made, unsigned short const* const* StringArray, unsigned int NumStrings)
{
    Made.array = StringArray;
    Made.count = NumStrings;
    if (StringArray != nullptr) {
        Made.strings = CopyTexts(StringArray, NumStrings);
        Made.pointers.assign(StringArray, StringArray + NumStrings);
    }
    return Made;
}

// With store unset the result is left as the queue initialised it, so a test can see what the
// queue makes of an answer without a result. The success flag is independent of it.
MessageQueueBool Answer(RecordingClient::SendAnswer const& Given, MessageSendResultType* Result)
{
    if (Given.store)
        *Result = static_cast<MessageSendResultType>(Given.value);
    return Given.ok;
}

MessageQueueBool NotifyCyclesNeeded(_t_AsyncStringMessageQueue* Queue, void* ClientData)
{
    RecordingClient& Client = Of(ClientData);
    Client.Record(Named("needed", Queue, ClientData));
    if (Client.onCyclesNeeded)
        Client.onCyclesNeeded();
    return Client.grantCycles;
}

MessageQueueBool NotifyCyclesNotNeeded(_t_AsyncStringMessageQueue* Queue, void* ClientData)
{
    RecordingClient& Client = Of(ClientData);
    Client.Record(Named("not-needed", Queue, ClientData));
    if (Client.onCyclesNotNeeded)
        Client.onCyclesNotNeeded();
    return 1;
}

MessageQueueBool SendMessage(_t_AsyncStringMessageQueue* Queue, void* ClientData,
                             unsigned short const* const* StringArray, unsigned int NumStrings,
                             MessageSendResultType* Result)
{
    RecordingClient& Client = Of(ClientData);
    // A post hands on whatever it was given, null entries included.
    Call Made = Named("send", Queue, ClientData);
    // Only the address and the count are kept, so strings and pointers stay empty in a "send"
    // record.
    Made.array = StringArray;
    Made.count = NumStrings;
    Client.Record(std::move(Made));
    return Answer(Client.send, Result);
}

MessageQueueBool SendErrorMessage(_t_AsyncStringMessageQueue* Queue, void* ClientData, unsigned long ErrorCode,
                                  unsigned short const* const* StringArray, unsigned int NumStrings,
                                  MessageSendResultType* Result)
{
    RecordingClient& Client = Of(ClientData);
    Call Made = WithStrings(Named("send-error", Queue, ClientData), StringArray, NumStrings);
    Made.code = ErrorCode;
    Client.Record(std::move(Made));
    if (Client.onSendError)
        Client.onSendError();
    return Answer(Client.sendError, Result);
}

MessageDispatchResultType DispatchMessage(_t_AsyncStringMessageQueue* Queue, void* ClientData,
                                          unsigned short const* const* StringArray, unsigned int NumStrings,
                                          unsigned long* ErrorCode)
{
    RecordingClient& Client = Of(ClientData);
    Call Made = WithStrings(Named("dispatch", Queue, ClientData), StringArray, NumStrings);
    // Reads the code as it stood on entry, before the test's dispatch function may overwrite it
    // through the same pointer.
    Made.code = *ErrorCode;
    Client.Record(std::move(Made));
    return Client.dispatch ? Client.dispatch(ErrorCode) : MESSAGE_DISPATCH_OK;
}

MessageQueueBool DispatchErrorMessage(_t_AsyncStringMessageQueue* Queue, void* ClientData, unsigned long ErrorCode,
                                      unsigned short const* const* StringArray, unsigned int NumStrings)
{
    RecordingClient& Client = Of(ClientData);
    Call Made = WithStrings(Named("dispatch-error", Queue, ClientData), StringArray, NumStrings);
    Made.code = ErrorCode;
    Client.Record(std::move(Made));
    if (Client.onDispatchError)
        Client.onDispatchError();
    return Client.deliverErrors;
}

}  // namespace

// The entries are matched by position, so their order must follow the members of
// _MessageQueueCallbacks.
_MessageQueueCallbacks const RecordingClient::kCallbacks = {
    NotifyCyclesNeeded, NotifyCyclesNotNeeded, SendMessage, SendErrorMessage, DispatchMessage, DispatchErrorMessage,
};
