// The PDFX layer against the stand-in viewer: a real X Toolkit shell, the
// recording plug-in, and helpers to read the viewer's log.
//
// The viewer link keeps one persist record (and so one viewer) per process;
// every test runs in a process of its own, as CTest runs them.
#pragma once

#include "PDFXPrivate.h"
#include "RecordingPlugin.h"
#include "StandinViewer.h"
#include "XDisplay.h"

#include <X11/Intrinsic.h>

#include <functional>
#include <string>
#include <vector>

namespace pdfxtest {

// Part texts as the viewer logs them: "<type>:<hex>", '_' for a space.
std::string HexBytes(const void* data, size_t length);
std::string HexU32(uint32_t value);
std::string HexText(const std::string& text);  // with its NUL
std::string HexUtf16(const Utf16& units);      // with its 0 unit
std::string PartText(const std::string& type, const std::string& hex);

// Parts of a logged line "recv <conn> <kind> <extra> <part>...".
std::vector<std::string> LoggedParts(const std::string& line);
// Bytes of a message of these logged parts: header, then each part padded.
size_t MessageSize(const std::vector<std::string>& parts);

// A message as it arrives from the viewer (no local bookkeeping), built in
// the test for direct calls of the receive callbacks.
class WireMessage {
public:
    WireMessage();
    WireMessage& Add(const std::string& type, const Bytes& data);
    WireMessage& AddU32(const std::string& type, uint32_t value);
    WireMessage& AddText(const std::string& type, const std::string& text);  // with its NUL
    WireMessage& AddUtf16(const std::string& type, const Utf16& units);      // with its 0 unit
    _t_TCMessage* get();

private:
    std::vector<uint32_t> words_;
};

// An empty reply of `capacity` bytes, as the link hands it to a request handler.
class ReplyBuffer {
public:
    explicit ReplyBuffer(uint32_t capacity);
    _t_TCMessage* get() { return reinterpret_cast<_t_TCMessage*>(words_.data()); }
    // The parts of the reply, as "<type>:<hex>".
    std::vector<std::string> Parts();

private:
    std::vector<uint32_t> words_;
};

class PdfxTest : public XDisplayTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // PDFXInit with the stand-in viewer, then the control connection.
    int32_t Init();
    // An instance with `client` as its client data; *connId is its viewer
    // connection (after the "NEW " arrived there).
    _t_PDFXInstance* Create(_t_PDFXInstanceClientData* client, int* connId = nullptr);
    // Runs the application context's ready inputs; never blocks.
    void Pump();
    // Pumps until `done` holds; fails the test after the time-out.
    bool PumpUntil(const std::function<bool()>& done, const std::string& what,
                   int timeoutMs = StandinViewer::kTimeoutMs);
    // A control command, answered while the plug-in side is pumped.
    std::string Command(const std::string& line);
    // Sends parts from the viewer to the plug-in on `conn`.
    void ViewerSend(int conn, const std::string& parts);
    // The next "recv <conn> data 0 ..." line at log index `from` or later,
    // of the message `name` when one is given.
    std::string NextData(int conn, size_t from, const std::string& name = "");
    // The next frame of `kind` ("data", "sendrecv") on `conn` after the one
    // taken last; its parts, or the whole line through `line`.
    std::vector<std::string> TakeFrame(int conn, const std::string& kind = "data",
                                       std::string* line = nullptr);
    // PDFXTerm now (TearDown then skips it).
    void Term();

    StandinViewer viewer_;
    XtAppContext app_ = nullptr;
    Widget shell_ = nullptr;
    _t_PDFXCallBacks table_{};
    _t_PDFXPlatformData platform_{};
    _t_PDFXContext* context_ = nullptr;
    StandinViewer::Pump pump_;
    size_t taken_ = 0;  // log index after the frame taken last
};

// A PdfxTest past Init with one instance (client data 1) and its connection.
class PdfxInstanceTest : public PdfxTest {
protected:
    void SetUp() override;
    // Makes the instance of every test; a plain Create unless overridden.
    virtual _t_PDFXInstance* MakeInstance() { return Create(&client_, &conn_); }

    _t_PDFXInstanceClientData client_{1};
    _t_PDFXInstance* instance_ = nullptr;
    int conn_ = 0;
};

}  // namespace pdfxtest
