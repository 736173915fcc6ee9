/*
 * Drives a viewer process from a test through environment variables, a Unix socket for commands
 * and a log file read as it grows. The object must exist before the viewer starts, because the
 * viewer inherits the variables at that moment. Command runs Connect, SendCommand and ReadAnswer
 * in turn, which share control_ and pending_. The log waits call LogLines again and again, which
 * keeps its read position between calls. Timed waits pass through WaitStep, which runs the pump
 * and checks the deadline.
 */
#include "StandinViewer.h"

#include "stale_dirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Constructor and destructor clear this whole list, so a value set through SetSocket or
// SetProgressScript does not reach a viewer started for a later object.
const char* const kVariables[] = {"TAVOSTANDIN_LOG", "TAVOSTANDIN_CONTROL", "TAVOSTANDIN_PROGRESS",
                                  "TAVOSTANDIN_SOCKDIR", "TAVOSTANDIN_SOCKNAME"};

using Clock = std::chrono::steady_clock;

// Callback for nftw. It returns 0 even when remove() fails, because any other value would end the
// walk and leave the remaining entries behind.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

// Waits until `deadline` passes: calls pump and naps briefly, or, without a
// pump, sleeps in poll() on `fd` (-1: nothing to watch). False once time is up.
bool WaitStep(Clock::time_point deadline, const StandinViewer::Pump& pump, int fd)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    if (pump)
        pump();
    // With a pump the nap is 2 ms, so that the pump runs often. With only a descriptor, poll()
    // wakes as soon as data comes, so it may sleep up to 100 ms, or less near the deadline (30 ms
    // left gives 30). With neither, 5 ms is the retry interval.
    int nap = pump ? 2 : fd >= 0 ? int(std::min<long long>(left, 100)) : 5;
    pollfd p{fd, POLLIN, 0};
    poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, nap);
    return true;
}

}  // namespace

StandinViewer::StandinViewer()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavostandin-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the writable buffer. On failure the paths
    // stay empty: Connect then reports an unusable path and the destructor has no directory to
    // remove.
    if (!mkdtemp(&pattern[0])) {
        ADD_FAILURE() << "cannot make a temporary directory: " << std::strerror(errno);
        return;
    }
    dir_ = pattern;
    logPath_ = dir_ + "/log";
    controlPath_ = dir_ + "/control";
    for (const char* name : kVariables)
        unsetenv(name);
    setenv("TAVOSTANDIN_LOG", logPath_.c_str(), 1);
    setenv("TAVOSTANDIN_CONTROL", controlPath_.c_str(), 1);
}

StandinViewer::~StandinViewer()
{
    Disconnect();
    for (const char* name : kVariables)
        unsetenv(name);
    // What viewers the test killed left behind (those still running remove
    // their own directories when they end).
    RemoveStaleSocketDirs(SocketDirParent());
    // FTW_DEPTH visits the contents before their directory, which remove() can delete only when
    // empty. FTW_PHYS does not follow symbolic links, so a link goes and its target stays.
    if (!dir_.empty())
        nftw(dir_.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

void StandinViewer::SetProgressScript(const std::string& text)
{
    std::string path = dir_ + "/progress";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
        ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
    if (fd >= 0)
        close(fd);
    // Reaches only viewers started after this call; one already running keeps the environment it
    // was given.
    setenv("TAVOSTANDIN_PROGRESS", path.c_str(), 1);
}

void StandinViewer::SetSocket(const std::string& dir, const std::string& name)
{
    setenv("TAVOSTANDIN_SOCKDIR", dir.c_str(), 1);
    // An empty name leaves any earlier TAVOSTANDIN_SOCKNAME in place.
    if (!name.empty())
        setenv("TAVOSTANDIN_SOCKNAME", name.c_str(), 1);
}

bool StandinViewer::Connect(int timeoutMs, const Pump& pump)
{
    if (control_ >= 0)
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, because the copy below includes the terminating
    // null: a 108-byte sun_path takes at most 107 characters.
    if (controlPath_.empty() || controlPath_.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "unusable control path '" << controlPath_ << "'";
        return false;
    }
    std::memcpy(addr.sun_path, controlPath_.c_str(), controlPath_.size() + 1);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The first attempt comes before the deadline check, so even a time-out of 0 tries once. Each
    // attempt uses a new socket, as the state of one whose connect failed is unspecified.
    do {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            control_ = fd;
            // Bytes left from an earlier connection would be taken for the answer to the next
            // command.
            pending_.clear();
            return true;
        }
        if (fd >= 0)
            close(fd);
    } while (WaitStep(deadline, pump, -1));
    ADD_FAILURE() << "the stand-in viewer's control socket " << controlPath_ << " did not come up within "
                  << timeoutMs << " ms" << LogTail();
    return false;
}

void StandinViewer::Disconnect()
{
    if (control_ >= 0)
        close(control_);
    control_ = -1;
    pending_.clear();
}

bool StandinViewer::SendCommand(const std::string& line, int timeoutMs)
{
    if (!Connect(timeoutMs))
        return false;
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        // send() may accept only part of the line, so the loop goes on from done. MSG_NOSIGNAL
        // turns a closed peer into an error; otherwise SIGPIPE could end the test process.
        ssize_t n = send(control_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "cannot send '" << line << "' to the stand-in viewer: " << std::strerror(errno);
            Disconnect();
            return false;
        }
        done += size_t(n);
    }
    return true;
}

std::string StandinViewer::ReadAnswer(int timeoutMs, const Pump& pump)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string problem = "not connected";
    while (control_ >= 0) {
        // Buffered bytes are looked at before the socket, since one read may bring more than one
        // line. With "ok\nre" pending, "ok" is returned and "re" stays as the start of the next
        // answer.
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string answer = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return answer;
        }
        pollfd p{control_, POLLIN, 0};
        // Only a check, with no waiting; the waiting is left to WaitStep so that the pump keeps
        // running.
        if (poll(&p, 1, 0) > 0) {
            char buffer[65536];
            ssize_t n = read(control_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Reached at end of file as well as on a read error.
            problem = "the control connection was closed";
            break;
        }
        if (!WaitStep(deadline, pump, control_)) {
            problem = "no answer within " + std::to_string(timeoutMs) + " ms";
            break;
        }
    }
    ADD_FAILURE() << "stand-in viewer: " << problem << LogTail();
    Disconnect();  // a late answer must not be taken for the next one
    return "";
}

std::string StandinViewer::Command(const std::string& line, int timeoutMs, const Pump& pump)
{
    // Connecting here lets the pump run during the retries; SendCommand takes no pump, and its own
    // Connect then returns at once.
    if (!Connect(timeoutMs, pump) || !SendCommand(line, timeoutMs))
        return "";
    return ReadAnswer(timeoutMs, pump);
}

std::vector<std::string> StandinViewer::LogLines() const
{
    int fd = open(logPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Until the log can be opened, the result is what was collected before, at first nothing.
    if (fd < 0)
        return logLines_;
    char buffer[65536];
    ssize_t n;
    // The file is opened afresh on each call, so logOffset_ alone remembers the position. It also
    // counts the bytes held in logPartial_, which are not read again.
    while ((n = pread(fd, buffer, sizeof buffer, logOffset_)) > 0) {
        logOffset_ += n;
        logPartial_.append(buffer, size_t(n));
    }
    close(fd);
    size_t start = 0, newline;
    while ((newline = logPartial_.find('\n', start)) != std::string::npos) {
        logLines_.push_back(logPartial_.substr(start, newline - start));
        start = newline + 1;
    }
    // Keeps an unfinished last line until a later call reads its end.
    logPartial_.erase(0, start);
    return logLines_;
}

std::string StandinViewer::WaitLogLine(const std::function<bool(const std::string&)>& match,
                                       const std::string& description, int timeoutMs, const Pump& pump,
                                       size_t from)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        std::vector<std::string> lines = LogLines();
        // The index counts from the start of the log, so lines written before the wait began can
        // match too. To accept only new ones, pass a LogCount() taken beforehand.
        for (size_t i = from; i < lines.size(); ++i)
            if (match(lines[i]))
                return lines[i];
    } while (WaitStep(deadline, pump, -1));
    ADD_FAILURE() << "no stand-in viewer log line " << description << " within " << timeoutMs << " ms"
                  << LogTail();
    return "";
}

std::string StandinViewer::WaitLog(const std::string& regex, int timeoutMs, const Pump& pump, size_t from)
{
    regex_t pattern;
    // The parentheses keep an alternation inside the anchors: "a|b" becomes "^(a|b)$", whereas
    // "^a|b$" would also match "ax".
    if (regcomp(&pattern, ("^(" + regex + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad regular expression '" << regex << "'";
        return "";
    }
    std::string line = WaitLogLine(
        [&](const std::string& candidate) { return regexec(&pattern, candidate.c_str(), 0, nullptr, 0) == 0; },
        "matching '" + regex + "'", timeoutMs, pump, from);
    regfree(&pattern);
    return line;
}

std::string StandinViewer::LogTail() const
{
    std::vector<std::string> lines = LogLines();
    std::string out = "\nstand-in viewer log (" + logPath_ + "):";
    // Shows at most the last 40 lines: with 100 lines, first is 60.
    size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
    for (size_t i = first; i < lines.size(); ++i)
        out += "\n  " + (lines[i].size() > 300 ? lines[i].substr(0, 300) + "..." : lines[i]);
    return out;
}
