// The test control socket (TAVOSTANDIN_CONTROL): text command lines, each
// answered with exactly one line beginning "ok" or "err". Commands of one
// client run in order; a command may answer later (it then holds back the
// client's following lines) while the loop keeps serving everything else.
#pragma once
#include "viewer.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What a command gives back.
struct Outcome {
    std::string answer;  // the answer line, when given at once
    // A later answer: asked after every round of the loop until it gives the
    // answer, or until `deadline` passes ("err timeout"). `cancel` runs when
    // the wait ends without an answer (time-out, or the client went away).
    std::function<std::optional<std::string>()> pending;
    Clock::time_point deadline{};
    std::function<void()> cancel;
    // Runs once the answer has been written.
    std::function<void()> after;

    static Outcome Now(std::string answer);
    static Outcome Later(std::function<std::optional<std::string>()> check, unsigned timeoutMs,
                         std::function<void()> cancel = {});
};

using Args = std::vector<std::string>;  // the words after the command name
using CommandFn = Outcome (*)(Viewer& viewer, const Args& args);

// Command name -> handler (commands.cpp).
const std::map<std::string, CommandFn>& Commands();

// Default time-out of the commands that wait.
constexpr unsigned kDefaultWaitMs = 10000;

class Control : public LoopClient {
public:
    explicit Control(Viewer& viewer) : viewer_(viewer) {}
    ~Control() override;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Listens at `path`, whose directory must be private to this user; a name
    // that exists already (a link among them) is refused.
    bool Listen(const std::string& path, std::string& why);

    void CollectWatches(std::vector<Watch>& out) override;
    std::optional<Clock::time_point> NextDeadline() const override;
    void Tick() override;

private:
    struct Client {
        int fd = -1;
        std::string in;
        std::string out;
        std::optional<Outcome> waiting;
        bool dead = false;
    };

    void Accept();
    void Serve(int id, short revents);
    void RunLines(Client& client);
    void Finish(Client& client, const std::string& answer, const std::function<void()>& after);
    void Flush(Client& client);
    void Drop(Client& client);

    Viewer& viewer_;
    int listenFd_ = -1;
    int nextId_ = 1;
    std::map<int, Client> clients_;
};
