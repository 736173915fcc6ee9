#include "messages.h"

namespace {

// Message name -> behaviour. Each message the stand-in acts on gets one entry.
const std::map<uint32_t, MessageHandler>& Handlers()
{
    static const std::map<uint32_t, MessageHandler> table = {};
    return table;
}

}  // namespace

const MessageHandler* FindMessageHandler(uint32_t name)
{
    auto it = Handlers().find(name);
    return it == Handlers().end() ? nullptr : &it->second;
}
