/*
 * Finds the functions that act on a message by its four-character name, and holds the part lookups
 * shared by the handlers. The table is built on first use and stays constant, so a returned
 * handler pointer remains good. Either function in an entry may be null.
 */
#include "messages.h"

#include "handlers.h"

#include <cstring>

namespace {

// Message name -> behaviour. Each message the stand-in acts on gets one entry.
const std::map<uint32_t, MessageHandler>& Handlers()
{
    static const std::map<uint32_t, MessageHandler> table = {
        {FourCC("OWIN"), {OpenWindow, nullptr}},
        {FourCC("SWIN"), {SetWindowSize, nullptr}},
        {FourCC("CMD "), {DoCommand, DoCommandRequest}},
        {FourCC("SOPN"), {OpenStream, nullptr}},
        {FourCC("PUSH"), {PushData, nullptr}},
        {FourCC("SCLO"), {CloseStream, nullptr}},
        {FourCC("FOPN"), {OpenFile, nullptr}},
        {FourCC("FOpL"), {OpenFile, nullptr}},
    };
    return table;
}

}  // namespace

const MessageHandler* FindMessageHandler(uint32_t name)
{
    auto it = Handlers().find(name);
    return it == Handlers().end() ? nullptr : &it->second;
}

const Part* FindPart(const Message& m, const char (&type)[5])
{
    uint32_t code = FourCC(type);
    // Part 0 is the name. With duplicate types the first match wins, and the pointer is good only
    // while `m.parts` is unchanged.
    for (size_t i = 1; i < m.parts.size(); ++i)
        if (m.parts[i].type == code)
            return &m.parts[i];
    return nullptr;
}

bool WordPart(const Part* part, uint32_t& out)
{
    // `out` is left untouched in this case.
    if (!part || part->data.size() != 4)
        return false;
    Reader r(part->data.data(), 4);
    return r.U32(out);
}

std::string Head(const char* event, const Connection& c)
{
    return std::string(event) + " " + std::to_string(c.id);
}
