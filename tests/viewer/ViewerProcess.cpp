#include "ViewerProcess.h"

#include "StandinViewer.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting for ever.
int MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Waits for `fd` to become readable; false on time-out.
bool Readable(int fd, Clock::time_point deadline)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    // A signal restarts the poll with only the time that is left.
    while ((n = poll(&p, 1, MsLeft(deadline))) < 0 && errno == EINTR) {
    }
    // A hang-up counts as readable as well; the read that follows then reports the end of file.
    return n > 0;
}

}  // namespace

ViewerProcess::~ViewerProcess()
{
    // The exit pipe closes first, so the child can notice and end by itself while Wait gives it
    // time.
    CloseExitPipe();
    if (pid_ > 0)
        Wait();
    // Closed only after the child is gone; a late progress write to a pipe without a reader would
    // raise SIGPIPE in it.
    if (progress_ >= 0)
        close(progress_);
}

bool ViewerProcess::Start(const std::string& display)
{
    int progress[2], exitPipe[2];
    if (pipe2(progress, O_CLOEXEC) != 0)
        return false;
    if (pipe2(exitPipe, O_CLOEXEC) != 0) {
        close(progress[0]);
        close(progress[1]);
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Out of the way of 3 and 4 first, then onto them (dup2 clears close-on-exec).
        int p = fcntl(progress[1], F_DUPFD, 10);
        int e = fcntl(exitPipe[0], F_DUPFD, 10);
        dup2(p, 3);
        dup2(e, 4);
        // Drops everything above 4, including descriptors inherited without close-on-exec and the
        // child's copy of the exit pipe's write end, which would keep that pipe from ever reaching
        // end of file.
        close_range(5, ~0u, 0);
        execl(kStandinViewerPath, "tavoshow", "--display", display.c_str(), "-progressPipe", "3",
              "-exitPipe", "4", static_cast<char*>(nullptr));
        // Leaves without running the parent's exit handlers or flushing its copied buffers. Wait
        // reports 127 when the program could not be started.
        _exit(127);
    }
    // The parent gives up the child's ends; holding the progress write end would hide the end of
    // file when the child exits.
    close(progress[1]);
    close(exitPipe[0]);
    if (pid_ < 0) {
        close(progress[0]);
        close(exitPipe[1]);
        return false;
    }
    progress_ = progress[0];
    exitPipe_ = exitPipe[1];
    return true;
}

bool ViewerProcess::ReadProgressLine(std::string& line, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        if (progress_ < 0 || !Readable(progress_, deadline))
            return false;
        char buffer[4096];
        ssize_t n = read(progress_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        // One read may bring several lines or part of one. The rest stays here, so the next call
        // can answer without reading.
        pending_.append(buffer, size_t(n));
    }
}

std::string ViewerProcess::ReadStartLines()
{
    std::string address, ready;
    const std::string prefix = "110 SocketAddr=";
    if (!ReadProgressLine(address) || address.compare(0, prefix.size(), prefix) != 0)
        return "";
    if (!ReadProgressLine(ready) || ready.empty() || ready[0] != '2')
        return "";
    return address.substr(prefix.size());
}

void ViewerProcess::CloseExitPipe()
{
    if (exitPipe_ >= 0)
        close(exitPipe_);
    exitPipe_ = -1;
}

int ViewerProcess::Wait(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    pid_t done;
    // Looks at least once even with a time-out of 0, then every 5 ms; poll without descriptors is
    // just a sleep.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && MsLeft(deadline) > 0)
        poll(nullptr, 0, 5);
    if (done != pid_) {
        // The blocking waitpid after the kill reaps the child so that no zombie stays. Clearing
        // pid_ keeps a later call from touching a reused process id.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    // Death by signal is told apart from an exit status as a shell does: signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ConnectTo(const std::string& path)
{
    sockaddr_un addr{};
    if (path.size() > sizeof addr.sun_path)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Counts just the path's own bytes and no closing NUL, which is what lets a path fill sun_path
    // completely.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteBytes(int fd, const Bytes& bytes, bool byteByByte)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end
        // the test program.
        ssize_t n = send(fd, bytes.data() + done, byteByByte ? 1 : bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool ReadExactly(int fd, size_t n, Bytes& out, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    out.clear();
    while (out.size() < n) {
        if (!Readable(fd, deadline))
            return false;
        uint8_t buffer[65536];
        // Never takes more than was asked for, so the bytes of a following frame stay in the
        // socket.
        size_t want = std::min(sizeof buffer, n - out.size());
        ssize_t got = read(fd, buffer, want);
        if (got <= 0)
            return false;
        out.insert(out.end(), buffer, buffer + got);
    }
    return true;
}

bool SeesEof(int fd, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Readable(fd, deadline)) {
        uint8_t buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        // Data still arriving is thrown away until the end shows. A reset counts as closed, since
        // a peer that closes with unread input causes one.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
    return false;
}

bool ReadFrame(int fd, Frame& out, int timeoutMs)
{
    Bytes header;
    // The header is three 32-bit words in host order. Header and payload each get the full
    // time-out, so a call may take twice timeoutMs.
    if (!ReadExactly(fd, 12, header, timeoutMs))
        return false;
    std::memcpy(&out.kind, header.data(), 4);
    std::memcpy(&out.length, header.data() + 4, 4);
    std::memcpy(&out.extra, header.data() + 8, 4);
    return ReadExactly(fd, out.length, out.payload, timeoutMs);
}

Bytes W(uint32_t word)
{
    Bytes out(4);
    std::memcpy(out.data(), &word, 4);
    return out;
}

Bytes C(const char (&code)[5])
{
    return Bytes(code, code + 4);
}

Bytes B(std::initializer_list<uint8_t> bytes)
{
    return Bytes(bytes);
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}
