// What the control command handlers share: argument parsing, requests that
// answer when their Reply comes, and the handlers defined outside
// commands.cpp (whose table lists every command).
#pragma once
#include "control.h"

#include <functional>
#include <string>
#include <vector>

Outcome Usage(const char* syntax);
// The open connection named by `word`, or null.
Connection* ConnArg(Viewer& viewer, const std::string& word);
// A connection id, open or not (documents outlive their connection).
bool ConnId(const std::string& word, int& out);
// Parses args[first..] as parts; on failure `error` holds the answer.
bool PartArgs(const Args& args, size_t first, std::vector<Part>& parts, std::string& error);
// A 32-bit signed number (decimal, or 0x hex for the bit pattern).
bool ParseI32(const std::string& text, int32_t& out);
// Text with %XX escapes; "!empty" is the empty text.
bool ParseTextWord(const std::string& word, std::string& out);
// Data bytes: <hex>, s:<text> (with a NUL), t:<text with %XX> (no NUL), u32:<n>,...
bool ParseDataWord(const std::string& word, Bytes& out);
// A stream id: a number, or owner:<name> for the stream last announced on
// the connection with that owner.
bool StreamArg(Viewer& viewer, int conn, const std::string& word, uint32_t& id);

// Sends a request and answers, once the Reply comes, with decode(payload);
// "err busy" when a request already waits on the connection, "err closed",
// or "err timeout".
using ReplyDecoder = std::function<std::string(const Bytes& payload)>;
Outcome SendRequest(Viewer& viewer, Connection& c, uint32_t capacity, const std::vector<Part>& parts,
                    ReplyDecoder decode);

// Documents and the viewer's own messages (doc_commands.cpp).
Outcome ReadRanges(Viewer& viewer, const Args& args);
Outcome ClearRanges(Viewer& viewer, const Args& args);
Outcome ViewerOpen(Viewer& viewer, const Args& args);
Outcome ViewerPush(Viewer& viewer, const Args& args);
Outcome ViewerClose(Viewer& viewer, const Args& args);
Outcome ViewerCommand(Viewer& viewer, const Args& args);
Outcome StatusInfo(Viewer& viewer, const Args& args);
Outcome PostMessage(Viewer& viewer, const Args& args);
Outcome PostError(Viewer& viewer, const Args& args);
Outcome DocInfo(Viewer& viewer, const Args& args);
Outcome WaitComplete(Viewer& viewer, const Args& args);
Outcome DumpDoc(Viewer& viewer, const Args& args);
Outcome FileInfo(Viewer& viewer, const Args& args);
// Printing (doc_commands.cpp).
Outcome PrintBytes(Viewer& viewer, const Args& args);
