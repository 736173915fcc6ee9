// The stand-in's own behaviour for messages of particular names. A request
// whose name has no scripted reply rule and no handler here gets the empty
// answer; one-way messages without a handler are only logged.
#pragma once
#include "viewer.h"

struct MessageHandler {
    // A one-way message arrived (may be null).
    void (*oneWay)(Viewer& viewer, Connection& c, const Message& message);
    // A request arrived; appends the answer's parts (may be null).
    void (*request)(Viewer& viewer, Connection& c, const Message& message, std::vector<Part>& answer);
};

const MessageHandler* FindMessageHandler(uint32_t name);
