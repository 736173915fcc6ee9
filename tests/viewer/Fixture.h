// Shared fixture: a stand-in viewer started as the plug-in starts it, with
// its control client.
#pragma once
#include "StandinViewer.h"
#include "ViewerProcess.h"

#include <gtest/gtest.h>

#include <string>

class StandinTest : public ::testing::Test {
protected:
    // Starts the viewer for `display` and reads its two start lines.
    void StartViewer(const std::string& display = "test:0");
    // StartViewer, then the plug-in's test connection (1), closed at once.
    void StartLikePlugin(const std::string& display = "test:0");
    // Connects and waits until the viewer accepted the connection as `id`.
    int Open(int id);
    // Ends the viewer through its exit pipe and expects status 0 (a leak
    // report under the sanitizers changes it).
    void ExpectCleanExit();
    // Starts the viewer with the environment variable set (for this start
    // only) and expects it to fail: its progress line.
    std::string FailedStartLine(const char* variable, const char* value);
    // Sends a hand-written frame and waits for its log line (a regex).
    void SendAndExpect(int fd, const Bytes& frame, const std::string& logLine);

    StandinViewer control_;  // declared first: outlives the process
    ViewerProcess process_;
    std::string socketPath_;
};

// A viewer started as the plug-in starts it, with the connection of an
// instance (2) open on fd_.
class ConnectedTest : public StandinTest {
protected:
    void SetUp() override;
    void TearDown() override;

    int fd_ = -1;
};

// A message of the given parts' bytes: header words ctx, conn, partCount,
// size, capacity, then the parts as given.
Bytes Message(uint32_t partCount, const Bytes& parts, uint32_t capacity = 0);
// A part: type, length, data and zero padding.
Bytes PartBytes(const char (&type)[5], const Bytes& data);
Bytes FrameBytes(uint32_t kind, uint32_t extra, const Bytes& payload);
// A Reply frame: the answer message padded to the capacity offered.
Bytes ReplyFrame(const Bytes& message, uint32_t capacity);
