#include "messages.h"

#include "records.h"

#include <cstring>

namespace {

// The first part of `type` after the name part, or null.
const Part* FindPart(const Message& m, const char (&type)[5])
{
    uint32_t code = FourCC(type);
    for (size_t i = 1; i < m.parts.size(); ++i)
        if (m.parts[i].type == code)
            return &m.parts[i];
    return nullptr;
}

std::string Head(const char* event, const Connection& c)
{
    return std::string(event) + " " + std::to_string(c.id);
}

void OpenWindow(Viewer& viewer, Connection& c, const Message& m)
{
    WindowRecord record;
    std::string why;
    if (!DecodeWindowRecord(m.parts[0].data, record, why)) {
        viewer.Log().Line(Head("owin", c) + " bad " + why);
        return;
    }
    viewer.Log().Line(Head("owin", c) + " window=" + std::to_string(record.window) + " class=" +
                      LogText(record.viewClass) + " rect=" + FormatRect(record.rect));
    if (record.window == 0) {
        viewer.Log().Line(Head("view", c) + " failed no-window");
        return;
    }
    viewer.GetViews().Open(c.id, record);
}

void SetWindowSize(Viewer& viewer, Connection& c, const Message& m)
{
    Rect rect, clip;
    std::string why;
    const Part* clipPart = FindPart(m, "SWCP");
    if (!DecodeRect(m.parts[0].data, rect, why) || !clipPart || !DecodeRect(clipPart->data, clip, why)) {
        viewer.Log().Line(Head("swin", c) + " bad " + (why.empty() ? "no-clip" : why));
        return;
    }
    viewer.GetViews().Resize(c.id, rect, clip);
}

void PlatformEvent(Viewer& viewer, Connection& c, const Bytes& data)
{
    ConfigureRecord event;
    std::string why;
    if (DecodeConfigureRecord(data, event, why))
        viewer.Log().Line(Head("platformevent", c) + " " + FormatConfigureRecord(event));
    else
        viewer.Log().Line(Head("platformevent", c) + " bad " + why);
}

// Commands of "CMD " that the stand-in acts on.
using CommandAction = void (*)(Viewer& viewer, Connection& c, const Bytes& data);
const std::map<std::string, CommandAction>& CommandActions()
{
    static const std::map<std::string, CommandAction> table = {
        {"platformevent", PlatformEvent},
    };
    return table;
}

void DoCommand(Viewer& viewer, Connection& c, const Message& m)
{
    const Bytes& name = m.parts[0].data;
    const void* nul = std::memchr(name.data(), 0, name.size());
    std::string command(name.begin(), nul ? name.begin() + (static_cast<const uint8_t*>(nul) - name.data())
                                          : name.end());
    auto action = CommandActions().find(command);
    if (action == CommandActions().end())
        return;
    const Part* lengthPart = FindPart(m, "CMDL");
    const Part* dataPart = FindPart(m, "CMDD");
    Bytes data = dataPart ? dataPart->data : Bytes();
    uint32_t length = 0;
    Reader r(lengthPart ? lengthPart->data.data() : nullptr, lengthPart ? lengthPart->data.size() : 0);
    if (!lengthPart || lengthPart->data.size() != 4 || !r.U32(length) || length != data.size()) {
        viewer.Log().Line(Head("cmd", c) + " bad " + LogText(command) + " length-mismatch");
        return;
    }
    action->second(viewer, c, data);
}

void DoCommandRequest(Viewer& viewer, Connection& c, const Message& m, std::vector<Part>&)
{
    DoCommand(viewer, c, m);
}

// Message name -> behaviour. Each message the stand-in acts on gets one entry.
const std::map<uint32_t, MessageHandler>& Handlers()
{
    static const std::map<uint32_t, MessageHandler> table = {
        {FourCC("OWIN"), {OpenWindow, nullptr}},
        {FourCC("SWIN"), {SetWindowSize, nullptr}},
        {FourCC("CMD "), {DoCommand, DoCommandRequest}},
    };
    return table;
}

}  // namespace

const MessageHandler* FindMessageHandler(uint32_t name)
{
    auto it = Handlers().find(name);
    return it == Handlers().end() ? nullptr : &it->second;
}
