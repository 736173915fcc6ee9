/*
 * Turns the bytes of fixed-layout message parts into structs, and structs and texts into words for
 * the log. A decoder first checks the exact size with SizeIs, then takes the fields one after
 * another from a Reader, so the order of the reads is the layout. When a decoder returns false,
 * the output may already be partly filled. The record formatters pass text through LogText, so
 * that a space inside a value cannot split it.
 */
#include "records.h"

#include <cstring>

bool ReadI32(Reader& r, int32_t& out)
{
    uint32_t word;
    if (!r.U32(word))
        return false;
    // The same 32 bits read as signed: 0xFFFFFFFF becomes -1.
    out = int32_t(word);
    return true;
}

bool ReadFixedText(Reader& r, size_t width, std::string& out)
{
    const uint8_t* field;
    if (!r.Take(width, field))
        return false;
    // The search stays inside the field, so a 64-byte field holds at most 63 characters. Bytes
    // after the first NUL are ignored.
    const void* end = std::memchr(field, 0, width);
    if (!end)
        return false;
    out.assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(end) - field);
    return true;
}

static bool ReadRect(Reader& r, Rect& out)
{
    return ReadI32(r, out.left) && ReadI32(r, out.top) && ReadI32(r, out.right) && ReadI32(r, out.bottom);
}

static bool SizeIs(const Bytes& data, size_t size, std::string& why)
{
    if (data.size() == size)
        return true;
    why = "length " + std::to_string(data.size());
    return false;
}

bool DecodeWindowRecord(const Bytes& data, WindowRecord& out, std::string& why)
{
    if (!SizeIs(data, kWindowRecordSize, why))
        return false;
    Reader r(data.data(), data.size());
    // The results of this read and of ReadRect need no check: the size test has made sure of 4 +
    // 64 + 16 = 84 bytes.
    r.U32(out.window);
    if (!ReadFixedText(r, 64, out.viewClass)) {
        why = "class-not-terminated";
        return false;
    }
    ReadRect(r, out.rect);
    return true;
}

bool DecodeRect(const Bytes& data, Rect& out, std::string& why)
{
    if (!SizeIs(data, kRectSize, why))
        return false;
    Reader r(data.data(), data.size());
    return ReadRect(r, out);
}

bool DecodeConfigureRecord(const Bytes& data, ConfigureRecord& e, std::string& why)
{
    if (!SizeIs(data, kConfigureRecordSize, why))
        return false;
    Reader r(data.data(), data.size());
    // Thirteen words, 52 of the 96 bytes, are read; the rest of the record is left alone.
    return r.U32(e.type) && r.U32(e.serial) && r.U32(e.sendEvent) && r.U32(e.display) && r.U32(e.event) &&
           r.U32(e.window) && ReadI32(r, e.x) && ReadI32(r, e.y) && r.U32(e.width) && r.U32(e.height) &&
           r.U32(e.borderWidth) && r.U32(e.above) && r.U32(e.overrideRedirect);
}

static bool ReadU16(Reader& r, uint16_t& out)
{
    const uint8_t* bytes;
    if (!r.Take(2, bytes))
        return false;
    // Copied instead of read through a cast pointer, because the bytes need not be aligned for a
    // uint16_t.
    std::memcpy(&out, bytes, 2);
    return true;
}

bool DecodePrintRecord(const Bytes& data, PrintRecord& p, std::string& why)
{
    if (!SizeIs(data, kPrintRecordSize, why))
        return false;
    Reader r(data.data(), data.size());
    // The reads below add up to the checked size: 4 + 64 + 4 + 28 + 4 + 2 + 2 + 4 + 16 + 16 = 144.
    // A new field must keep that sum.
    r.U32(p.size);
    if (!ReadFixedText(r, 64, p.viewClass)) {
        why = "class-not-terminated";
        return false;
    }
    r.U32(p.platformSize);
    // With the size word before it this field makes up the 32 bytes of the platform part, which
    // leaves 27 characters for the path.
    if (!ReadFixedText(r, 28, p.fifo)) {
        why = "fifo-not-terminated";
        return false;
    }
    return r.U32(p.reserved1) && ReadU16(r, p.printOne) && ReadU16(r, p.reserved2) && r.U32(p.window) &&
           ReadRect(r, p.rect) && ReadRect(r, p.clip);
}

std::string FormatPrintRecord(const PrintRecord& p)
{
    return "size=" + std::to_string(p.size) + " class=" + LogText(p.viewClass) +
           " platform-size=" + std::to_string(p.platformSize) + " fifo=" + LogText(p.fifo) +
           " printone=" + std::to_string(p.printOne) + " window=" + std::to_string(p.window) +
           " rect=" + FormatRect(p.rect) + " clip=" + FormatRect(p.clip) + " reserved=" +
           std::to_string(p.reserved1) + "," + std::to_string(p.reserved2);
}

std::string FormatRect(const Rect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

std::string FormatConfigureRecord(const ConfigureRecord& e)
{
    // A long long holds both the signed and the unsigned 32-bit fields without changing their
    // value.
    auto field = [](const char* name, long long value) { return std::string(" ") + name + "=" + std::to_string(value); };
    // Each field starts with a space; substr(1) drops the one at the start of the line.
    return field("type", e.type).substr(1) + field("serial", e.serial) + field("send_event", e.sendEvent) +
           field("display", e.display) + field("event", e.event) + field("window", e.window) + field("x", e.x) +
           field("y", e.y) + field("width", e.width) + field("height", e.height) +
           field("border_width", e.borderWidth) + field("above", e.above) +
           field("override_redirect", e.overrideRedirect);
}

std::string LogText(const uint8_t* data, size_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        // "a b%" becomes "a%20b%25". Escaping '%' itself keeps the text reversible.
        if (c > ' ' && c < 127 && c != '%') {
            out += char(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string LogText(const std::string& text)
{
    return LogText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string PartText(const Bytes& data)
{
    // Just one NUL is dropped: "ab" with two NULs keeps the first of them. The empty test comes
    // first because back() needs at least one byte.
    size_t n = !data.empty() && data.back() == 0 ? data.size() - 1 : data.size();
    return std::string(data.begin(), data.begin() + long(n));
}
