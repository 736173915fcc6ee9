// A hand-written plug-in side for testing the stand-in viewer: starts it as
// the plug-in does (pipes on descriptors 3 and 4) and talks to its socket
// with frames composed byte by byte in the tests.
#pragma once
#include "Waits.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = kHangMs;

class ViewerProcess {
public:
    ViewerProcess() = default;
    ~ViewerProcess();
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;

    // Runs the stand-in with "--display <display> -progressPipe 3 -exitPipe 4".
    bool Start(const std::string& display = "test:0");
    // The next progress line without its newline; false at end of file or time-out.
    bool ReadProgressLine(std::string& line, int timeoutMs = kWaitMs);
    // Reads the normal start lines and returns the socket path ("" on failure).
    std::string ReadStartLines();
    // Closes the exit pipe's write end, as the browser process's end does.
    void CloseExitPipe();
    // The exit status, or -1 when the process did not end in time (it is then
    // killed). The destructor closes the exit pipe and waits.
    int Wait(int timeoutMs = kWaitMs);
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int progress_ = -1;
    int exitPipe_ = -1;
    std::string pending_;
};

// A connected stream socket to `path` (an exactly 108-byte path fills sun_path
// without a NUL), or -1.
int ConnectTo(const std::string& path);
// Writes all bytes, or one write() per byte.
bool WriteBytes(int fd, const Bytes& bytes, bool byteByByte = false);
bool ReadExactly(int fd, size_t n, Bytes& out, int timeoutMs = kWaitMs);
// True once the peer has closed (read returns 0) within the time.
bool SeesEof(int fd, int timeoutMs = kWaitMs);

struct Frame {
    uint32_t kind = 0;
    uint32_t length = 0;
    uint32_t extra = 0;
    Bytes payload;
};
bool ReadFrame(int fd, Frame& out, int timeoutMs = kWaitMs);

// Byte builders for hand-written frames: a 32-bit word in host order, the
// four bytes of a code, and concatenation.
Bytes W(uint32_t word);
Bytes C(const char (&code)[5]);
Bytes B(std::initializer_list<uint8_t> bytes);
Bytes operator+(Bytes a, const Bytes& b);
std::string Hex(const Bytes& bytes);
