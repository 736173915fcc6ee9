// The text form of parts used by the control commands and the event log:
//   <type>:<hex>            raw bytes as hex digits (may be empty)
//   <type>:s:<text>         the text's bytes and a terminating NUL
//   <type>:u32:<n>,<n>,...  32-bit words in host order (decimal, -decimal or 0x hex)
// <type> is four characters, '_' standing for a space.
#pragma once
#include "wire.h"

#include <string>

// Parses one part; false (with `why`) for anything malformed.
bool ParsePartText(const std::string& text, Part& out, std::string& why);
// The hex form of a part.
std::string FormatPart(const Part& part);
// The four-character code of a type written with '_' for a space; false unless exactly 4 characters.
bool ParseTypeText(const std::string& text, uint32_t& out);
std::string FormatType(uint32_t type);

bool ParseHex(const std::string& text, Bytes& out);
std::string FormatHex(const uint8_t* data, size_t length);
// A whole unsigned 32-bit number, decimal or 0x hex.
bool ParseU32(const std::string& text, uint32_t& out);

// Text forms shared by the log and the control answers.
std::string FrameKindName(uint32_t kind);
std::string FormatParts(const std::vector<Part>& parts);
// Reads a reply buffer: its size word (0 when too short to hold one) and,
// when the size marks a message, its parts. False for a malformed message.
bool ParseReply(const uint8_t* payload, size_t length, uint32_t& size, Message& m, std::string& why);
// The answer of a "request" for a Reply payload: "ok <size word> <part>...".
std::string ReplyAnswer(const uint8_t* payload, size_t length);
