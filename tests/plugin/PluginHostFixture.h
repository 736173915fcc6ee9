// The plug-in module in the stand-in browser host, with the stand-in viewer
// started by the plug-in itself (X resource tavoExecFileName). Each test runs
// in a process of its own, so the module's globals and the viewer start
// fresh.
#pragma once

#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "Host.h"
#include "StandinViewer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The hex form of bytes in the viewer's log ("PART:<hex>").
std::string Hex(const void* data, size_t length);
// A text and its terminating NUL.
std::string HexText(const std::string& text);
// 32-bit words in host order.
std::string HexWords(const std::vector<uint32_t>& words);

// One part of a logged frame: its type ('_' for a blank) and its bytes.
struct LoggedPart {
    std::string type;
    std::string bytes;
};
// The parts of a "recv" line, after its kind and extra word.
std::vector<LoggedPart> PartsOf(const std::string& line);
// The parts of a whole log line "recv <conn> <kind> <extra> <part>...".
std::vector<LoggedPart> PartsOfLogLine(const std::string& line);
// The 16 bytes of a rectangle {left, top, right, bottom}.
std::string RectBytes(int32_t left, int32_t top, int32_t right, int32_t bottom);
uint32_t WordAt(const std::string& bytes, size_t offset);

class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the module; Initialize() then starts it.
    NPError Initialize();
    // One non-blocking step of the host's event loop (for the viewer waits).
    StandinViewer::Pump Pump();
    bool PumpUntil(const std::function<bool()>& done, int timeoutMs = StandinViewer::kTimeoutMs);

    tavohost::Instance* NewInstance(const tavohost::InstanceOptions& options = {});
    // Waits for a viewer log line that matches `regex`, serving the host's loop.
    std::string WaitLog(const std::string& regex, size_t from = 0);
    // The log lines of one connection that record frames ("recv <conn> ...").
    std::vector<std::string> Received(int conn);
    // The frames of a connection whose first part has this type ("CMD_").
    std::vector<std::vector<LoggedPart>> Messages(int conn, const std::string& type);
    // What runs in place of the browser's NPN_RequestRead while set (it may
    // call BrowserRequestRead). The first call must come before Initialize();
    // later ones only change what runs.
    void HookRequestRead(std::function<NPError(NPStream*, NPByteRange*)> hook);
    static NPError BrowserRequestRead(NPStream* stream, NPByteRange* ranges);
    // Waits until the viewer process that the plug-in started has exited
    // (a zombie child of this process, not reaped here).
    bool WaitViewerGone(int timeoutMs = StandinViewer::kTimeoutMs);

    std::unique_ptr<StandinViewer> viewer_;
    std::unique_ptr<tavohost::Host> host_;
};
