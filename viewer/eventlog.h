// The event log named by TAVOSTANDIN_LOG: one line per event, each written
// with one write() so that a reader never sees two lines mixed.
#pragma once
#include <string>

class EventLog {
public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // Opens `path` for appending (created 0600, never through a link).
    bool Open(const char* path, std::string& why);
    // Whether lines are written: callers on busy paths format them only then.
    bool IsOpen() const { return fd_ >= 0; }
    // Appends `text` and a newline; does nothing while no log is open.
    void Line(const std::string& text);

private:
    int fd_ = -1;
};
