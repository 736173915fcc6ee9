// "OWIN", "SWIN" and the commands of "CMD ".
#include "handlers.h"
#include "records.h"

#include <cstring>

namespace {

// Logs the decoded record, or the reason it can't be decoded; no view is changed.
void PlatformEvent(Viewer& viewer, Connection& c, const Bytes& data)
{
    ConfigureRecord event;
    std::string why;
    if (DecodeConfigureRecord(data, event, why))
        viewer.Log().Line(Head("platformevent", c) + " " + FormatConfigureRecord(event));
    else
        viewer.Log().Line(Head("platformevent", c) + " bad " + why);
}

void Print(Viewer& viewer, Connection& c, const Bytes& data)
{
    viewer.GetPrinter().Print(c.id, data);
}

// Commands of "CMD " that the stand-in acts on; others are only logged as received.
using CommandAction = void (*)(Viewer& viewer, Connection& c, const Bytes& data);
// The table is built on the first call and shared by later ones, so the iterators that DoCommand
// compares belong to the same map.
const std::map<std::string, CommandAction>& CommandActions()
{
    static const std::map<std::string, CommandAction> table = {
        {"platformevent", PlatformEvent},
        {"print", Print},
    };
    return table;
}

}  // namespace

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
    // Stops before Views::Open, so a zero window neither opens the display nor disturbs a view the
    // connection already has.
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
    // Both rectangles must decode before anything is resized. The checks stop at the first
    // failure, and a missing "SWCP" part sets no reason itself, hence the "no-clip" fallback.
    if (!DecodeRect(m.parts[0].data, rect, why) || !clipPart || !DecodeRect(clipPart->data, clip, why)) {
        viewer.Log().Line(Head("swin", c) + " bad " + (why.empty() ? "no-clip" : why));
        return;
    }
    viewer.GetViews().Resize(c.id, rect, clip);
}

void DoCommand(Viewer& viewer, Connection& c, const Message& m)
{
    std::string command = PartText(m.parts[0].data);
    // Drops the terminator and whatever follows it, so "print" with trailing NULs matches the
    // table. Without a NUL, find gives npos and the whole text is kept.
    command = command.substr(0, command.find('\0'));
    auto action = CommandActions().find(command);
    if (action == CommandActions().end())
        return;
    const Part* dataPart = FindPart(m, "CMDD");
    Bytes data = dataPart ? dataPart->data : Bytes();
    uint32_t length;
    // The stated length must equal the bytes received: 12 in "CMDL" with 10 bytes in "CMDD" is
    // logged and not run. A missing "CMDD" counts as empty data, which needs a length of 0.
    if (!WordPart(FindPart(m, "CMDL"), length) || length != data.size()) {
        viewer.Log().Line(Head("cmd", c) + " bad " + LogText(command) + " length-mismatch");
        return;
    }
    action->second(viewer, c, data);
}

// The request form runs the same action as the one-way form and adds no parts to the reply list.
void DoCommandRequest(Viewer& viewer, Connection& c, const Message& m, std::vector<Part>&)
{
    DoCommand(viewer, c, m);
}
