// Fixed-layout records carried in message parts: the window record of
// "OWIN", rectangles, the configure event of "platformevent", the print
// record and the status record. All words are 32 bits in host order.
#pragma once
#include "wire.h"

#include <cstdint>
#include <string>

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct WindowRecord {
    uint32_t window = 0;
    std::string viewClass;
    Rect rect;
};

// A ConfigureNotify event as 32-bit words.
struct ConfigureRecord {
    uint32_t type, serial, sendEvent, display, event, window;
    int32_t x, y;
    uint32_t width, height, borderWidth, above, overrideRedirect;
};

// The record of the "print" command; the FIFO path sits in its 32-byte
// platform part.
struct PrintRecord {
    uint32_t size = 0;
    std::string viewClass;
    uint32_t platformSize = 0;
    std::string fifo;
    uint32_t reserved1 = 0;
    uint16_t printOne = 0, reserved2 = 0;
    uint32_t window = 0;
    Rect rect, clip;
};

constexpr size_t kPrintRecordSize = 144;
constexpr size_t kWindowRecordSize = 84;
constexpr size_t kRectSize = 16;
constexpr size_t kConfigureRecordSize = 96;

// Each decoder takes exactly its record's size; `why` names the fault.
bool DecodeWindowRecord(const Bytes& data, WindowRecord& out, std::string& why);
bool DecodeRect(const Bytes& data, Rect& out, std::string& why);
bool DecodeConfigureRecord(const Bytes& data, ConfigureRecord& out, std::string& why);
bool DecodePrintRecord(const Bytes& data, PrintRecord& out, std::string& why);

// "l,t,r,b"
std::string FormatRect(const Rect& r);
std::string FormatConfigureRecord(const ConfigureRecord& e);
std::string FormatPrintRecord(const PrintRecord& p);
// Bytes as log text: printable ASCII as it is, anything else (space and '%'
// among them) as %XX, so that a value is one word.
std::string LogText(const uint8_t* data, size_t length);
std::string LogText(const std::string& text);
// The text of a part: its bytes without one terminating NUL.
std::string PartText(const Bytes& data);

// Reads a fixed-width text field that must hold a NUL; the text stops there.
bool ReadFixedText(Reader& r, size_t width, std::string& out);
bool ReadI32(Reader& r, int32_t& out);
