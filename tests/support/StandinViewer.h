// Test-side client of the stand-in viewer (viewer/README.md has its control
// commands and log format).
//
// One StandinViewer per test: it makes a private temporary directory and sets
// TAVOSTANDIN_LOG and TAVOSTANDIN_CONTROL to files in it (and clears
// TAVOSTANDIN_PROGRESS, _SOCKDIR and _SOCKNAME), so that a viewer started
// afterwards by this process, or by code under test through fork/exec,
// inherits them. The destructor unsets them and removes the directory, and
// the socket directories of viewers that are gone (killed by the test).
//
//     StandinViewer viewer;
//     ... start the viewer (kStandinViewerPath) ...
//     EXPECT_EQ(viewer.Command("wait-accept 2"), "ok");
//     viewer.WaitLog("recv 2 data 0 CLSG:");
//
// Waits end once what they wait for is there; one that reaches its time-out
// (kHangMs unless given) fails the current test with ADD_FAILURE (showing
// the log) and returns an empty string. A `pump` function, when given,
// is called repeatedly while waiting (for instance one non-blocking step of
// an Xt event loop: `while (XtAppPending(app)) XtAppProcessEvent(app, XtIMAll);`);
// it must not block.
//
// A viewer started through the plug-in's launch code outlives this object
// and serves the rest of the process (its exit pipe closes when the process
// ends), so each test needs a process of its own, as ctest gives it.
#pragma once
#include "Waits.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The stand-in viewer binary ("" when the build does not include viewer/).
inline constexpr const char kStandinViewerPath[] = TAVOLIN_STANDIN_VIEWER_PATH;

class StandinViewer {
public:
    using Pump = std::function<void()>;
    static constexpr int kTimeoutMs = kHangMs;

    StandinViewer();
    ~StandinViewer();
    StandinViewer(const StandinViewer&) = delete;
    StandinViewer& operator=(const StandinViewer&) = delete;

    // The private directory; a test may put its own files there.
    const std::string& Dir() const { return dir_; }
    const std::string& LogPath() const { return logPath_; }
    const std::string& ControlPath() const { return controlPath_; }

    // Writes `text` as the progress script (Dir()/progress) and sets
    // TAVOSTANDIN_PROGRESS.
    void SetProgressScript(const std::string& text);
    // Sets TAVOSTANDIN_SOCKDIR and, when `name` is not empty, TAVOSTANDIN_SOCKNAME.
    void SetSocket(const std::string& dir, const std::string& name = "");

    // Connects to the control socket, retrying until the viewer is up.
    bool Connect(int timeoutMs = kTimeoutMs, const Pump& pump = {});
    void Disconnect();
    // Sends one command line and returns its answer line (connecting first
    // when needed).
    std::string Command(const std::string& line, int timeoutMs = kTimeoutMs, const Pump& pump = {});
    // The two halves of Command, for an answer that comes while the test
    // does something else (a "request" that the code under test must serve).
    bool SendCommand(const std::string& line, int timeoutMs = kTimeoutMs);
    std::string ReadAnswer(int timeoutMs = kTimeoutMs, const Pump& pump = {});

    // The complete log lines written so far.
    std::vector<std::string> LogLines() const;
    size_t LogCount() const { return LogLines().size(); }
    // Waits for a log line, at index `from` or later, that matches the POSIX
    // extended regular expression as a whole; returns it. A plain line is its
    // own pattern as long as it holds none of . [ ] ( ) * + ? { } | ^ $ \.
    std::string WaitLog(const std::string& regex, int timeoutMs = kTimeoutMs, const Pump& pump = {},
                        size_t from = 0);
    std::string WaitLogLine(const std::function<bool(const std::string&)>& match,
                            const std::string& description, int timeoutMs = kTimeoutMs,
                            const Pump& pump = {}, size_t from = 0);

private:
    std::string LogTail() const;

    std::string dir_;
    std::string logPath_;
    std::string controlPath_;
    int control_ = -1;
    std::string pending_;  // bytes read from the control socket after the last answer
    mutable std::vector<std::string> logLines_;
    mutable std::string logPartial_;
    mutable long logOffset_ = 0;
};
