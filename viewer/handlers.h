// The stand-in's actions on the messages it acts on (table in messages.cpp),
// and the part lookups they share.
#pragma once
#include "viewer.h"

#include <string>

// The first part of `type` after the name part, or null.
const Part* FindPart(const Message& m, const char (&type)[5]);
// A part of exactly 4 bytes read as a word; false when absent or of another length.
bool WordPart(const Part* part, uint32_t& out);
// "<event> <conn>"
std::string Head(const char* event, const Connection& c);

// Window messages and commands (window_handlers.cpp).
void OpenWindow(Viewer& viewer, Connection& c, const Message& m);
void SetWindowSize(Viewer& viewer, Connection& c, const Message& m);
void DoCommand(Viewer& viewer, Connection& c, const Message& m);
void DoCommandRequest(Viewer& viewer, Connection& c, const Message& m, std::vector<Part>& answer);

// Streams and files (stream_handlers.cpp).
void OpenStream(Viewer& viewer, Connection& c, const Message& m);
void PushData(Viewer& viewer, Connection& c, const Message& m);
void CloseStream(Viewer& viewer, Connection& c, const Message& m);
void OpenFile(Viewer& viewer, Connection& c, const Message& m);
// Shows the state of a stream in the connection's view.
void ShowStream(Viewer& viewer, int conn, const Stream& s);
