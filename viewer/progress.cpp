/*
 * Plays a list of lines onto the progress descriptor, driven by the event loop. UseStartLines or
 * LoadScript fills lines_ and sets next_ back to the start; NextDeadline tells the loop when to
 * wake, and Tick runs what is due through Step. A sleep does not block: it only moves resumeAt_
 * on.
 */
#include "progress.h"

#include "parttext.h"
#include "sockets.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

void WriteProgressLine(int fd, const std::string& line)
{
    if (fd >= 0)
        WriteAll(fd, line + "\n");  // a reader that went away is not our concern
}

void Progress::UseStartLines()
{
    lines_ = {"@addr", "200 tavoshow ready"};
    next_ = 0;
}

bool Progress::LoadScript(const std::string& path, std::string& why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = "cannot read progress script " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    close(fd);
    lines_.clear();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines_.push_back(line);
    next_ = 0;
    return true;
}

std::optional<Clock::time_point> Progress::NextDeadline() const
{
    // With no lines left there is no deadline, so the script no longer limits how long poll may
    // wait.
    if (next_ >= lines_.size())
        return std::nullopt;
    return resumeAt_;
}

void Progress::Tick()
{
    // The conditions are checked again after each step, so a sleep or an exit request holds back
    // the lines after it.
    while (next_ < lines_.size() && Clock::now() >= resumeAt_ && !viewer_.Stopping())
        Step(lines_[next_++]);
}

void Progress::Step(const std::string& line)
{
    uint32_t number;
    // A command whose number does not parse falls through to the last branch and goes out
    // verbatim.
    if (line == "@addr") {
        WriteProgressLine(fd_, "110 SocketAddr=" + viewer_.SocketPath());
    } else if (line.compare(0, 7, "@sleep ") == 0 && ParseU32(line.substr(7), number)) {
        resumeAt_ = Clock::now() + std::chrono::milliseconds(number);
    } else if (line == "@close") {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    } else if (line.compare(0, 6, "@exit ") == 0 && ParseU32(line.substr(6), number)) {
        // An exit status has 8 bits: 300 gives status 44, while the reason still says 300.
        viewer_.RequestExit("script " + std::to_string(number), int(number & 255));
    } else if (line == "@ignore-term") {
        signal(SIGTERM, SIG_IGN);
    } else {
        WriteProgressLine(fd_, line);
    }
}
