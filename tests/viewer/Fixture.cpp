/*
 * Starts a viewer process, connects to its socket and checks its behaviour through log lines and
 * control commands; the free functions build the byte frames that the tests send. StartViewer
 * stores the socket path that Open connects to, so a start has to come first. The plug-in style
 * start uses up connection 1, which is why ConnectedTest opens 2.
 */
#include "Fixture.h"

#include <unistd.h>

void StandinTest::StartViewer(const std::string& display)
{
    ASSERT_TRUE(process_.Start(display));
    socketPath_ = process_.ReadStartLines();
    ASSERT_FALSE(socketPath_.empty()) << "no start lines on the progress pipe";
}

void StandinTest::StartLikePlugin(const std::string& display)
{
    ASSERT_NO_FATAL_FAILURE(StartViewer(display));
    close(Open(1));
    ASSERT_EQ(control_.WaitLog("eof 1"), "eof 1");
}

int StandinTest::Open(int id)
{
    int fd = ConnectTo(socketPath_);
    EXPECT_GE(fd, 0) << "cannot connect to " << socketPath_;
    EXPECT_EQ(control_.Command("wait-accept " + std::to_string(id) + " " + std::to_string(kHangMs)), "ok");
    EXPECT_EQ(control_.WaitLog("accept " + std::to_string(id)), "accept " + std::to_string(id));
    return fd;
}

void StandinTest::ExpectCleanExit()
{
    if (process_.Pid() <= 0)
        return;
    process_.CloseExitPipe();
    EXPECT_EQ(process_.Wait(), 0) << "the viewer did not end cleanly";
}

std::string StandinTest::FailedStartLine(const char* variable, const char* value)
{
    setenv(variable, value, 1);
    bool started = process_.Start();
    unsetenv(variable);
    std::string line;
    EXPECT_TRUE(started && process_.ReadProgressLine(line));
    EXPECT_EQ(process_.Wait(), 1);
    return line;
}

void StandinTest::SendAndExpect(int fd, const Bytes& frame, const std::string& logLine)
{
    // Taken before the write, so that an equal line logged earlier cannot satisfy the wait.
    size_t mark = control_.LogCount();
    ASSERT_TRUE(WriteBytes(fd, frame));
    EXPECT_NE(control_.WaitLog(logLine, kWaitMs, {}, mark), "");
}

void ConnectedTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(StartLikePlugin());
    fd_ = Open(2);
    ASSERT_GE(fd_, 0);
}

void ConnectedTest::TearDown()
{
    if (fd_ >= 0)
        close(fd_);
}

Bytes Message(uint32_t partCount, const Bytes& parts, uint32_t capacity)
{
    // The size word counts the five 4-byte header words as well as the parts.
    return W(0) + W(0) + W(partCount) + W(uint32_t(20 + parts.size())) + W(capacity) + parts;
}

Bytes PartBytes(const char (&type)[5], const Bytes& data)
{
    // 6 bytes of data get 2 of padding; 8 get none, as the outer % 4 turns 4 into 0. The length
    // word leaves the padding out.
    Bytes padding((4 - data.size() % 4) % 4, 0);
    return C(type) + W(uint32_t(data.size())) + data + padding;
}

Bytes FrameBytes(uint32_t kind, uint32_t extra, const Bytes& payload)
{
    return W(kind) + W(uint32_t(payload.size())) + W(extra) + payload;
}

Bytes ReplyFrame(const Bytes& message, uint32_t capacity)
{
    // The comparison comes first because the unsigned subtraction would wrap for a capacity below
    // the message size.
    return FrameBytes(3, 0, message + Bytes(capacity > message.size() ? capacity - message.size() : 0, 0));
}
