// Lines on the progress pipe: the normal start ("110 SocketAddr=<path>",
// then "200 ..."), or a test's script from TAVOSTANDIN_PROGRESS, run step by
// step inside the loop so that sleeps never stop the sockets being served.
#pragma once
#include "viewer.h"

#include <string>
#include <vector>

// Writes one line and its newline to the pipe (ignored when fd is -1).
void WriteProgressLine(int fd, const std::string& line);

class Progress : public LoopClient {
public:
    Progress(Viewer& viewer, int fd) : viewer_(viewer), fd_(fd) {}

    // The address line, then the line that tells the start is complete.
    void UseStartLines();
    // Script lines: "@addr" writes the address line, "@sleep <ms>" waits,
    // "@close" closes the pipe, "@exit <n>" exits with status n,
    // "@ignore-term" ignores SIGTERM from then on; others go out verbatim.
    bool LoadScript(const std::string& path, std::string& why);

    void CollectWatches(std::vector<Watch>&) override {}
    std::optional<Clock::time_point> NextDeadline() const override;
    void Tick() override;

private:
    // Runs one line; a sleep moves resumeAt_ on.
    void Step(const std::string& line);

    Viewer& viewer_;
    int fd_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
    Clock::time_point resumeAt_{};
};
