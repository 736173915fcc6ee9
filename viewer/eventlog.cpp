/*
 * Appends event lines to a log file. Line does nothing until Open has succeeded, and the
 * destructor closes the descriptor.
 */
#include "eventlog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

EventLog::~EventLog()
{
    if (fd_ >= 0)
        close(fd_);
}

bool EventLog::Open(const char* path, std::string& why)
{
    fd_ = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    // Checking the open descriptor rather than the path leaves no gap for swapping the file. A
    // device or another user's file is reported as EPERM, set after close() because that may
    // change errno.
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        close(fd_);
        fd_ = -1;
        errno = EPERM;
    }
    if (fd_ < 0) {
        why = std::string("cannot open log ") + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void EventLog::Line(const std::string& text)
{
    if (fd_ < 0)
        return;
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}
