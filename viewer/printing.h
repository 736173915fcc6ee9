// The "print" command. An embedded view's print output goes into the FIFO
// that the print record names: a known byte pattern (byte i is
// (i * 31 + 7) & 0xFF) of a chosen length, written whenever the FIFO takes
// more, so that a slow reader never stalls the loop; then the FIFO is closed.
// A full-page print is only logged.
#pragma once
#include "eventlog.h"
#include "loop.h"
#include "wire.h"

#include <cstdint>
#include <map>
#include <string>

constexpr uint64_t kDefaultPrintBytes = 2500;

class Printer : public LoopClient {
public:
    explicit Printer(EventLog& log) : log_(log) {}
    ~Printer() override;
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // Length of the output of the prints that start from now on.
    void SetOutputLength(uint64_t bytes) { outputLength_ = bytes; }
    // The data of a "print" command on connection `conn`.
    void Print(int conn, const Bytes& record);

    void CollectWatches(std::vector<Watch>& out) override;
    std::optional<Clock::time_point> NextDeadline() const override { return std::nullopt; }
    void Tick() override {}

    static uint8_t PatternByte(uint64_t index) { return uint8_t((index * 31 + 7) & 0xFF); }

private:
    struct Job {
        int conn = 0;
        int fd = -1;
        uint64_t written = 0, total = 0;
    };
    void StartJob(int conn, const std::string& fifo);
    // Writes what the FIFO takes now; true once the job has ended.
    bool Write(Job& job);
    void End(Job& job, const std::string& outcome);

    EventLog& log_;
    uint64_t outputLength_ = kDefaultPrintBytes;
    int nextJob_ = 1;
    std::map<int, Job> jobs_;
};
