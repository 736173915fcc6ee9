// The control commands. Each is one handler in the table at the end.
#include "command_support.h"
#include "parttext.h"

#include <unistd.h>

namespace {

Outcome Ping(Viewer&, const Args& args)
{
    return args.empty() ? Outcome::Now("ok") : Usage("ping");
}

// The ids follow "ok" separated by spaces, so open connections 1 and 3 give "ok 1 3" and none open
// gives a bare "ok".
Outcome Conns(Viewer& viewer, const Args& args)
{
    if (!args.empty())
        return Usage("conns");
    std::string answer = "ok";
    for (int id : viewer.OpenIds())
        answer += " " + std::to_string(id);
    return Outcome::Now(answer);
}

// The count is tested at once and, if not yet reached, again after each round of the loop. With
// one connection accepted, "wait-accept 2 500" holds back the client's next lines until a second
// one comes or 500 ms pass, which gives "err timeout". A count of 0 is answered immediately.
Outcome WaitAccept(Viewer& viewer, const Args& args)
{
    uint32_t count, timeoutMs = kDefaultWaitMs;
    if (args.empty() || args.size() > 2 || !ParseU32(args[0], count) ||
        (args.size() == 2 && !ParseU32(args[1], timeoutMs)))
        return Usage("wait-accept <n> [<timeout_ms>]");
    // `count` is captured by value because the check outlives this call when it is handed to
    // Outcome::Later.
    auto reached = [&viewer, count]() -> std::optional<std::string> {
        if (uint32_t(viewer.AcceptedCount()) >= count)
            return std::string("ok");
        return std::nullopt;
    };
    return reached() ? Outcome::Now("ok") : Outcome::Later(reached, timeoutMs);
}

Outcome Send(Viewer& viewer, const Args& args)
{
    if (args.empty())
        return Usage("send <conn> <part>...");
    Connection* c = ConnArg(viewer, args[0]);
    if (!c)
        return Outcome::Now("err no-conn " + args[0]);
    std::vector<Part> parts;
    std::string error;
    // All parts are parsed before anything is sent, so a bad part leaves the connection untouched.
    if (!PartArgs(args, 1, parts, error))
        return Outcome::Now(error);
    return Outcome::Now(viewer.SendFrame(*c, kFrameData, 0, BuildMessage(parts, 0)) ? "ok" : "err closed");
}

Outcome Request(Viewer& viewer, const Args& args)
{
    uint32_t capacity;
    if (args.size() < 2 || !ParseU32(args[1], capacity))
        return Usage("request <conn> <capacity> <part>...");
    Connection* c = ConnArg(viewer, args[0]);
    if (!c)
        return Outcome::Now("err no-conn " + args[0]);
    // A connection has a single reply slot, so a second request is turned away here, before its
    // parts are even parsed.
    if (c->replySlot)
        return Outcome::Now("err busy");
    std::vector<Part> parts;
    std::string error;
    if (!PartArgs(args, 2, parts, error))
        return Outcome::Now(error);
    return SendRequest(viewer, *c, capacity, parts,
                       [](const Bytes& payload) { return ReplyAnswer(payload.data(), payload.size()); });
}

// The rule is keyed by name alone and takes no connection. A name with nothing after it passes an
// empty optional in place of a rule.
Outcome Reply(Viewer& viewer, const Args& args)
{
    uint32_t name;
    if (args.empty() || !ParseTypeText(args[0], name))
        return Usage("reply <name> [<part>... | !none | !close]");
    if (args.size() == 1) {
        viewer.SetReplyRule(name, std::nullopt);
        return Outcome::Now("ok");
    }
    ReplyRule rule;
    // "!none" and "!close" count as special only when they are the sole word after the name; with
    // more words they go to PartArgs like any other part.
    if (args.size() == 2 && args[1] == "!none") {
        rule.kind = ReplyRule::Kind::None;
    } else if (args.size() == 2 && args[1] == "!close") {
        rule.kind = ReplyRule::Kind::Close;
    } else {
        std::string error;
        if (!PartArgs(args, 1, rule.parts, error))
            return Outcome::Now(error);
    }
    viewer.SetReplyRule(name, std::move(rule));
    return Outcome::Now("ok");
}

// The bytes go out as given, with no part parsing or message building, so a test can compose
// frames by hand. The hex is checked before the connection: a bad string for an unknown connection
// answers "err bad-hex".
Outcome Raw(Viewer& viewer, const Args& args)
{
    Bytes bytes;
    if (args.size() != 2)
        return Usage("raw <conn> <hex>");
    if (!ParseHex(args[1], bytes))
        return Outcome::Now("err bad-hex " + args[1]);
    Connection* c = ConnArg(viewer, args[0]);
    if (!c)
        return Outcome::Now("err no-conn " + args[0]);
    return Outcome::Now(viewer.SendRaw(*c, bytes) ? "ok" : "err closed");
}

// pause, resume, shut-read and close: one connection argument.
template <typename Action>
Outcome OnConnection(Viewer& viewer, const Args& args, const char* syntax, Action action)
{
    // Shared checks for the one-argument commands. Once the connection is found the answer is
    // "ok", whatever the action did.
    if (args.size() != 1)
        return Usage(syntax);
    Connection* c = ConnArg(viewer, args[0]);
    if (!c)
        return Outcome::Now("err no-conn " + args[0]);
    action(*c);
    return Outcome::Now("ok");
}

Outcome Pause(Viewer& viewer, const Args& args)
{
    // While paused, Connection::Serve still writes queued output but reads nothing, so frames
    // already sent by the peer wait until resume.
    return OnConnection(viewer, args, "pause <conn>", [&](Connection& c) { viewer.SetPaused(c, true); });
}

Outcome Resume(Viewer& viewer, const Args& args)
{
    return OnConnection(viewer, args, "resume <conn>", [&](Connection& c) { viewer.SetPaused(c, false); });
}

Outcome ShutRead(Viewer& viewer, const Args& args)
{
    return OnConnection(viewer, args, "shut-read <conn>", [&](Connection& c) {
        // The shutdown happens while the log line is being built. The count covers both
        // undispatched buffered bytes and those still in the socket: 10 and 500 log as
        // dropped=510.
        viewer.Log().Line("shut-read " + std::to_string(c.id) + " dropped=" + std::to_string(c.ShutRead()));
    });
}

Outcome CloseConn(Viewer& viewer, const Args& args)
{
    // The event "closed" tells this apart from the "eof" that the connection code passes when the
    // peer is gone.
    return OnConnection(viewer, args, "close <conn>", [&](Connection& c) { viewer.Close(c, "closed"); });
}

Outcome WindowInfo(Viewer& viewer, const Args& args)
{
    uint32_t id;
    // The id is narrowed to int below, so values above 2147483647 are refused rather than wrapping
    // to a negative id.
    if (args.size() != 1 || !ParseU32(args[0], id) || id > INT32_MAX)
        return Usage("window <conn>");
    Views::Info info;
    std::string why;
    if (!viewer.GetViews().Query(int(id), info, why))
        return Outcome::Now("err " + why);
    return Outcome::Now("ok " + std::to_string(info.window) + " " + std::to_string(info.parent) + " " +
                        std::to_string(info.width) + " " + std::to_string(info.height));
}

Outcome OwnColormap(Viewer& viewer, const Args& args)
{
    if (args.size() != 1 || (args[0] != "0" && args[0] != "1"))
        return Usage("own-colormap <0|1>");
    viewer.GetViews().SetOwnColormap(args[0] == "1");
    return Outcome::Now("ok");
}

Outcome Die(Viewer& viewer, const Args& args)
{
    if (!args.empty())
        return Usage("die");
    Outcome o = Outcome::Now("ok");
    // The exit is put in `after` so that the client gets its "ok" first. _exit then ends the
    // process with status 1 without running destructors or atexit handlers.
    o.after = [&viewer] {
        viewer.Log().Line("exit die");
        _exit(1);
    };
    return o;
}

Outcome Exit(Viewer& viewer, const Args& args)
{
    if (!args.empty())
        return Usage("exit");
    Outcome o = Outcome::Now("ok");
    // Also deferred until the answer is written, but it goes through RequestExit instead of ending
    // the process on the spot.
    o.after = [&viewer] { viewer.RequestExit("command", 0); };
    return o;
}

}  // namespace

const std::map<std::string, CommandFn>& Commands()
{
    // Built on the first call and shared by later ones. A name listed twice would silently keep
    // just one entry, so each new command needs a name of its own.
    static const std::map<std::string, CommandFn> table = {
        {"ping", Ping},         {"conns", Conns},   {"wait-accept", WaitAccept},
        {"send", Send},         {"request", Request}, {"reply", Reply},
        {"raw", Raw},           {"pause", Pause},   {"resume", Resume},
        {"shut-read", ShutRead},
        {"close", CloseConn},   {"die", Die},       {"exit", Exit},
        {"window", WindowInfo}, {"own-colormap", OwnColormap},
        {"read", ReadRanges},   {"crng", ClearRanges}, {"sopn", ViewerOpen},
        {"push", ViewerPush},   {"sclo", ViewerClose}, {"prc", ViewerCommand},
        {"gsti", StatusInfo},   {"psmg", PostMessage}, {"pser", PostError},
        {"doc", DocInfo},       {"dump", DumpDoc},     {"file", FileInfo},
        {"wait-complete", WaitComplete}, {"print-bytes", PrintBytes},
    };
    return table;
}
