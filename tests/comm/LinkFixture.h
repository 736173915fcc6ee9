// The whole link against the stand-in viewer: a real X Toolkit application
// shell on the test display, the viewer launched by fork/exec, and TavoComm
// connections with recording callbacks.
#pragma once

#include <gtest/gtest.h>

#include "Descriptors.h"
#include "StandinViewer.h"
#include "TavoComm.h"
#include "TestAlloc.h"

#include <X11/Intrinsic.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One TavoComm connection and what its callbacks saw.
struct Endpoint {
    _t_TCConnection* conn = nullptr;
    std::vector<std::string> messages;  // names (first part types) of one-way messages
    std::vector<std::string> requests;  // names of requests
    std::vector<uint32_t> closedReasons;
    // Parts appended to every reply: type and 4-byte value.
    std::string replyType = "ANSR";
    uint32_t replyValue = 42;
    // Runs inside every callback (checks made during a wait).
    std::function<void()> onCallback;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // TCInit with the stand-in viewer as the executable (or `program`).
    int32_t Init(const char* program = nullptr);
    // TCOpen on the context; the endpoint records its callbacks.
    int32_t Open(Endpoint& endpoint);
    // Runs what the browser's application context has ready (never blocks).
    void PumpOnce();
    StandinViewer::Pump Pump()
    {
        return [this] { PumpOnce(); };
    }
    // Runs the browser's loop until `done` holds (or 10 s pass).
    bool PumpUntil(const std::function<bool()>& done);
    // The viewer's pid as the persist record holds it (0 when none).
    pid_t ViewerPid() const;
    // Ends every viewer this test started and forgets the persist record.
    void StopViewers();

    static std::string Name(uint32_t type);
    static int32_t OnRecv(void* userData, _t_TCMessage* message);
    static int32_t OnRecvSend(void* userData, _t_TCMessage* message, _t_TCMessage* reply);
    static void OnClosed(void* userData, uint32_t reason);

    StandinViewer viewer_;
    XtAppContext app_ = nullptr;
    Display* display_ = nullptr;
    Widget shell_ = nullptr;
    _t_PDFXPlatformData plat_{};
    _t_TCContext* ctx_ = nullptr;
    Endpoint ep_[3];
    std::vector<pid_t> viewerPids_;
};
