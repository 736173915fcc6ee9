// The parts of the poll() loop that its clients see.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

using Clock = std::chrono::steady_clock;

// A descriptor the loop waits on; `ready` runs with poll's revents.
struct Watch {
    int fd;
    short events;
    std::function<void(short revents)> ready;
};

// Something that takes part in the loop besides the connections.
class LoopClient {
public:
    virtual ~LoopClient() = default;
    virtual void CollectWatches(std::vector<Watch>& out) = 0;
    // The next moment Tick() has work, if any.
    virtual std::optional<Clock::time_point> NextDeadline() const = 0;
    // Runs after every round of the loop.
    virtual void Tick() = 0;
};
