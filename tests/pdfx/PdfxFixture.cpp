/*
 * Runs a test's plug-in side and its viewer from one thread, and turns messages into the text in
 * which the viewer logs them. Waits for the viewer get pump_, which serves the Xt application
 * context meanwhile; without it the plug-in side could not answer and both sides would stall.
 * SetUp prepares the shell, the callback table and the platform data that Init passes to PDFXInit,
 * and Create then needs the context from Init. Checks read the viewer's log from an index noted
 * earlier, so older lines cannot match.
 */
#include "PdfxFixture.h"

#include "DisplayRetry.h"

#include <X11/Shell.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace pdfxtest {

// Writes two digits per byte in memory order, so on a little-endian machine the uint32_t 1 becomes
// 01000000.
std::string HexBytes(const void* data, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string HexU32(uint32_t value)
{
    return HexBytes(&value, sizeof value);
}

std::string HexText(const std::string& text)
{
    // The extra byte is the terminator: "a" gives 6100.
    return HexBytes(text.c_str(), text.size() + 1);
}

std::string HexUtf16(const Utf16& units)
{
    Utf16 terminated = units;
    terminated.push_back(0);
    return HexBytes(terminated.data(), terminated.size() * 2);
}

std::string PartText(const std::string& type, const std::string& hex)
{
    std::string name = type;
    // LoggedParts splits a line at white space, so a blank inside a type such as "LEN " would tear
    // the part in two.
    for (char& c : name) {
        if (c == ' ')
            c = '_';
    }
    return name + ":" + hex;
}

std::vector<std::string> LoggedParts(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    std::vector<std::string> parts;
    // An empty line, as after a time-out, gives no parts.
    for (int i = 0; in >> word; ++i) {
        if (i >= 4)  // recv <conn> <kind> <extra>
            parts.push_back(word);
    }
    return parts;
}

// Each part costs 8 bytes of header plus its data rounded up to 4. "PEER:01000000" has 13
// characters, so (13 - 5) / 2 = 4 data bytes and a message of 20 + 8 + 4 = 32. Every text needs
// its four-character type and colon, or the subtraction wraps.
size_t MessageSize(const std::vector<std::string>& parts)
{
    size_t size = 20;
    for (const std::string& part : parts) {
        const size_t length = (part.size() - 5) / 2;  // after "TYPE:"
        size += 8 + ((length + 3) & ~size_t(3));
    }
    return size;
}

// The header is five words, 20 bytes. Word 2 counts the parts and word 3 holds the total size, and
// Add keeps both up to date.
WireMessage::WireMessage() : words_{0, 0, 0, 20, 0} {}

WireMessage& WireMessage::Add(const std::string& type, const Bytes& data)
{
    // The length recorded is that of the data itself, without the padding.
    uint32_t header[2] = {TCFourCC(type.c_str()), uint32_t(data.size())};
    const size_t at = words_.size();
    // Growing with zeros also clears the padding. Three bytes of data take two header words and
    // one data word, whose last byte stays 0.
    words_.resize(at + 2 + (data.size() + 3) / 4, 0);
    memcpy(&words_[at], header, sizeof header);
    if (!data.empty())
        memcpy(&words_[at + 2], data.data(), data.size());
    words_[2] += 1;
    words_[3] = uint32_t(words_.size() * 4);
    return *this;
}

WireMessage& WireMessage::AddU32(const std::string& type, uint32_t value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return Add(type, Bytes(bytes, bytes + 4));
}

WireMessage& WireMessage::AddText(const std::string& type, const std::string& text)
{
    return Add(type, Bytes(text.c_str(), text.c_str() + text.size() + 1));
}

WireMessage& WireMessage::AddUtf16(const std::string& type, const Utf16& units)
{
    Utf16 terminated = units;
    terminated.push_back(0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(terminated.data());
    return Add(type, Bytes(bytes, bytes + terminated.size() * 2));
}

_t_TCMessage* WireMessage::get()
{
    // The pointer is good until the next Add, which may move the words, or until the object ends.
    return reinterpret_cast<_t_TCMessage*>(words_.data());
}

// The capacity must be at least 20 bytes, because header words 3 and 4 are written here. Word 4
// keeps the capacity as given, while the storage is rounded up to whole words.
ReplyBuffer::ReplyBuffer(uint32_t capacity) : words_((capacity + 3) / 4, 0)
{
    words_[3] = 20;
    words_[4] = capacity;
}

std::vector<std::string> ReplyBuffer::Parts()
{
    std::vector<std::string> parts;
    // Parts are numbered from 1. If one cannot be extracted, the list ends there and comes out
    // shorter than the count in the header.
    for (uint32_t i = 1; i <= words_[2]; ++i) {
        uint32_t type = 0, length = 0;
        void* data = nullptr;
        if (!TCExtractPart(i, get(), &type, &data, &length))
            break;
        parts.push_back(PartText(std::string(reinterpret_cast<const char*>(&type), 4),
                                 HexBytes(data, length)));
    }
    return parts;
}

void PdfxTest::SetUp()
{
    XDisplayTest::SetUp();
    // An ASSERT in the base SetUp leaves only that function, so the failure has to be looked for
    // here.
    if (HasFatalFailure())
        return;
    ASSERT_STRNE(kStandinViewerPath, "") << "the stand-in viewer is not part of this build";
    ResetRecorder();
    XtToolkitInitialize();
    app_ = XtCreateApplicationContext();
    Display* display = OpenXtDisplay(app_, displayName().c_str(), "pdfxtest", "PdfxTest");
    ASSERT_NE(display, nullptr) << "X Toolkit cannot open " << displayName();
    shell_ = XtAppCreateShell("pdfxtest", "PdfxTest", applicationShellWidgetClass, display,
                              nullptr, 0);
    table_ = RecordingTable();
    platform_.size = sizeof platform_;
    platform_.appShell = shell_;
    platform_.execFileName = const_cast<char*>(kStandinViewerPath);
    pump_ = [this] { Pump(); };
}

// Term comes first because closing instances still calls the plug-in and uses the recorder and the
// allocator. Only then can the live blocks be counted, and the shell must go before the
// application context it belongs to.
void PdfxTest::TearDown()
{
    Term();
    viewer_.Disconnect();
    EXPECT_EQ(LiveBlocks(), 0u) << "blocks of the table's allocator left unreleased";
    ResetRecorder();
    if (shell_)
        XtDestroyWidget(shell_);
    if (app_)
        XtDestroyApplicationContext(app_);
    XDisplayTest::TearDown();
}

void PdfxInstanceTest::SetUp()
{
    PdfxTest::SetUp();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Init(), kPDFXOK);
    instance_ = MakeInstance();
    ASSERT_NE(instance_, nullptr);
}

int32_t PdfxTest::Init()
{
    const int32_t status = PDFXInit(&context_, &table_, &platform_);
    if (status == kPDFXOK) {
        // A failed connection marks the test as failed, but the returned status is still that of
        // PDFXInit.
        EXPECT_TRUE(viewer_.Connect(StandinViewer::kTimeoutMs, pump_));
    }
    return status;
}

_t_PDFXInstance* PdfxTest::Create(_t_PDFXInstanceClientData* client, int* connId)
{
    // Noted before the create, so the NEW_ line of an earlier instance is not taken for this one.
    const size_t mark = viewer_.LogCount();
    _t_PDFXInstance* instance = nullptr;
    const int32_t status = PDFXInstanceCreate(context_, client, &instance);
    EXPECT_EQ(status, kPDFXOK);
    if (status != kPDFXOK)
        return nullptr;
    const std::string line =
        viewer_.WaitLog("recv [0-9]+ data 0 NEW_:.*", StandinViewer::kTimeoutMs, pump_, mark);
    // Skips "recv " and lets stoi stop at the next blank: "recv 12 data 0 NEW_:" gives 12. After a
    // time-out the line is empty and the id is 0.
    if (connId)
        *connId = line.empty() ? 0 : std::stoi(line.substr(5));
    return instance;
}

void PdfxTest::Pump()
{
    if (!app_)
        return;
    // XtAppProcessEvent would block with nothing pending, hence the test before each call. The
    // limit of 100 returns control to the caller even if events keep arriving.
    for (int i = 0; i < 100 && XtAppPending(app_); ++i)
        XtAppProcessEvent(app_, XtIMAll);
}

bool PdfxTest::PumpUntil(const std::function<bool()>& done, const std::string& what, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the first pump and then only between pumps, never in the
    // middle of a callback.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string PdfxTest::Command(const std::string& line)
{
    return viewer_.Command(line, StandinViewer::kTimeoutMs, pump_);
}

void PdfxTest::ViewerSend(int conn, const std::string& parts)
{
    EXPECT_EQ(Command("send " + std::to_string(conn) + " " + parts), "ok") << parts;
}

std::string PdfxTest::NextData(int conn, size_t from, const std::string& name)
{
    // With a name, the prefix runs up to the colon of the first part, as in "recv 3 data 0 PEST:".
    // Without one, any data frame on the connection fits. This does not move taken_.
    const std::string prefix =
        "recv " + std::to_string(conn) + " data 0 " + (name.empty() ? "" : PartText(name, ""));
    return viewer_.WaitLogLine(
        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, prefix,
        StandinViewer::kTimeoutMs, pump_, from);
}

std::vector<std::string> PdfxTest::TakeFrame(int conn, const std::string& kind, std::string* line)
{
    const std::string prefix = "recv " + std::to_string(conn) + " " + kind + " ";
    auto match = [&](const std::string& l) { return l.rfind(prefix, 0) == 0; };
    const std::string found =
        viewer_.WaitLogLine(match, prefix, StandinViewer::kTimeoutMs, pump_, taken_);
    const std::vector<std::string> lines = viewer_.LogLines();
    // The wait returns the text but not its index, so the same match is searched again to move
    // taken_ just past that line. Frames of other kinds or connections that were skipped on the
    // way cannot be taken later.
    for (size_t i = taken_; i < lines.size(); ++i) {
        if (match(lines[i])) {
            taken_ = i + 1;
            break;
        }
    }
    if (line)
        *line = found;
    return LoggedParts(found);
}

void PdfxTest::Term()
{
    if (!context_)
        return;
    PDFXTerm(context_);
    // Makes a second call, such as the one in TearDown, do nothing. The pointer stays set during
    // PDFXTerm, so close callbacks can still read it.
    context_ = nullptr;
}

}  // namespace pdfxtest
