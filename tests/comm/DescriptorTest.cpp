// What the link leaves in the browser process, seen from outside: the flags
// of its descriptors, what other children inherit, what the viewer is given,
// and the viewer's exit reaped from the browser's loop.
#include "LinkFixture.h"

#include "Descriptors.h"
#include "TCTLaunchUnix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void EndChild(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The target of a viewer's descriptor ("pipe:[n]").
std::string ViewerEnd(pid_t viewer, int fd)
{
    auto fds = OpenDescriptors(viewer);
    auto it = fds.find(fd);
    return it == fds.end() ? "" : it->second;
}

TEST_F(LinkTest, EveryDescriptorOfTheLinkIsCloseOnExec)
{
    const auto before = OpenDescriptors();
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    const auto held = NewDescriptors(before, OpenDescriptors());
    // The progress pipe, the exit pipe and the connection.
    EXPECT_EQ(3u, held.size());
    for (const auto& entry : held)
        EXPECT_TRUE(IsCloseOnExec(entry.first)) << entry.first << " " << entry.second;
}

TEST_F(LinkTest, ProgramStartedAfterwardsHoldsNothingOfTheLink)
{
    const auto before = OpenDescriptors();
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    const auto held = Targets(NewDescriptors(before, OpenDescriptors()));
    pid_t bystander = StartSleeper();
    ASSERT_GT(bystander, 0);
    for (const std::string& target : Targets(OpenDescriptors(bystander)))
        EXPECT_EQ(0u, held.count(target)) << target;

    // So the viewer sees the plug-in close its end while the program runs.
    TCClose(ep_[0].conn);
    ep_[0].conn = nullptr;
    viewer_.WaitLog("eof 2");
    EXPECT_TRUE(IsRunning(bystander));
    EndChild(bystander);
}

TEST_F(LinkTest, ForgottenViewerLeavesNoDescriptorBehind)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    const size_t count = OpenDescriptors().size();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = ViewerPid();
        const std::string exitPipe = ViewerEnd(pid, 4);
        ASSERT_EQ(0u, exitPipe.find("pipe:"));
        EXPECT_EQ("ok", viewer_.Command("exit"));
        viewer_.Disconnect();
        AwaitExit(pid);
        ASSERT_TRUE(PumpUntil([&] { return ep_[0].conn == nullptr; }));
        ASSERT_EQ(0, Open(ep_[0]));  // a new viewer
        EXPECT_NE(pid, ViewerPid());
        EXPECT_EQ(0u, Targets(OpenDescriptors()).count(exitPipe)) << "exit pipe of the forgotten viewer";
        EXPECT_EQ(count, OpenDescriptors().size());
    }
}

// A child forked at any moment by another thread of the browser: the pipes
// and sockets it could carry over an exec (those without close-on-exec).
class Forker {
public:
    Forker()
    {
        if (pipe2(report_, O_CLOEXEC | O_NONBLOCK) == 0)
            thread_ = std::thread([this] { Run(); });
    }
    ~Forker() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int& fd : report_) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    bool Ok() const { return report_[1] >= 0; }
    int Forks() const { return forks_; }
    // "pipe:[n]" or "socket:[n]" of everything a child could have inherited.
    std::set<std::string> Seen() const { return seen_; }

private:
    void Run()
    {
        while (!stop_) {
            pid_t pid = fork();
            if (pid == 0)
                Child();
            if (pid > 0)
                waitpid(pid, nullptr, 0);
            ++forks_;
            Drain();
        }
    }
    // Async-signal-safe only: the other thread may hold any lock.
    [[noreturn]] void Child()
    {
        for (int fd = 0; fd < 1024; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            struct stat st;
            if (flags < 0 || (flags & FD_CLOEXEC) || fstat(fd, &st) != 0)
                continue;
            if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
                uint64_t entry[2] = {S_ISFIFO(st.st_mode) ? 1u : 2u, static_cast<uint64_t>(st.st_ino)};
                ssize_t ignored = write(report_[1], entry, sizeof entry);
                (void)ignored;
            }
        }
        _exit(0);
    }
    void Drain()
    {
        uint64_t entry[2];
        while (read(report_[0], entry, sizeof entry) == sizeof entry)
            seen_.insert(std::string(entry[0] == 1 ? "pipe:[" : "socket:[") + std::to_string(entry[1]) + "]");
    }

    int report_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> forks_{0};
    std::set<std::string> seen_;
    std::thread thread_;
};

TEST_F(LinkTest, ChildForkedDuringALaunchInheritsNoPipe)
{
    Forker forker;
    ASSERT_TRUE(forker.Ok());
    std::vector<std::string> progress, exits;
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(0, Init());
        progress.push_back(ViewerEnd(ViewerPid(), 3));
        exits.push_back(ViewerEnd(ViewerPid(), 4));
        TCTerm(ctx_);
        ctx_ = nullptr;
        StopViewers();
    }
    forker.Stop();
    ASSERT_GT(forker.Forks(), 0);
    const std::set<std::string> seen = forker.Seen();
    int progressSeen = 0, exitSeen = 0;
    for (const std::string& target : progress)
        progressSeen += static_cast<int>(seen.count(target));
    for (const std::string& target : exits)
        exitSeen += static_cast<int>(seen.count(target));
    EXPECT_EQ(0, progressSeen) << "launches whose progress pipe a child could inherit, of " << rounds;
    EXPECT_EQ(0, exitSeen) << "launches whose exit pipe a child could inherit, of " << rounds;
}

// A duplicate of /dev/null at `fd` or above, inheritable; -1 when none.
int InheritableAt(int fd)
{
    int null = open("/dev/null", O_RDONLY);
    int copy = fcntl(fd, F_GETFD) == -1 ? dup2(null, fd) : fcntl(null, F_DUPFD, fd);
    close(null);
    return copy;
}

TEST_F(LinkTest, ViewerIsGivenItsTwoPipesAndNothingElse)
{
    const int limit = static_cast<int>(sysconf(_SC_OPEN_MAX));
    std::vector<int> strays = {InheritableAt(5), InheritableAt(300), InheritableAt(limit - 1)};
    for (int fd : strays)
        ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0x400F0003, Init(kFdProbePath));
    std::string report = testing::internal::GetCapturedStderr();
    for (int fd : strays)
        close(fd);

    // "1 probe <fd>:<mode>:<target> ..."
    ASSERT_EQ(0u, report.find("1 probe ")) << report;
    std::map<int, std::pair<std::string, std::string>> given;
    std::istringstream words(report.substr(8, report.find('\n') - 8));
    for (std::string word; words >> word;) {
        size_t first = word.find(':');
        size_t second = word.find(':', first + 1);
        given[std::stoi(word.substr(0, first))] = {word.substr(first + 1, second - first - 1), word.substr(second + 1)};
    }
    for (const auto& entry : given)
        EXPECT_LE(entry.first, 4) << "descriptor " << entry.first << " " << entry.second.second;
    ASSERT_EQ(1u, given.count(3));
    ASSERT_EQ(1u, given.count(4));

    const auto ours = OpenDescriptors();
    // 3: the write end of the progress pipe the browser reads.
    EXPECT_EQ("w", given[3].first);
    ASSERT_NE(nullptr, gPersistData->progressPipe);
    EXPECT_EQ(ours.at(fileno(gPersistData->progressPipe)), given[3].second);
    // 4: the read end of a pipe whose write end stays in the browser.
    EXPECT_EQ("r", given[4].first);
    EXPECT_EQ(0u, given[4].second.find("pipe:"));
    bool writeEnd = false;
    for (const auto& entry : ours)
        writeEnd = writeEnd || (entry.second == given[4].second && (DescriptorFlags(entry.first) & O_ACCMODE) == O_WRONLY);
    EXPECT_TRUE(writeEnd);
}

// ---- the viewer's exit reaped -------------------------------------------------

TEST_F(LinkTest, ViewerThatExitsIsReapedFromTheLoop)
{
    struct Case {
        const char* what;
        bool kill;
    } cases[] = {{"killed", true}, {"exit command", false}};
    struct sigaction before;
    sigaction(SIGCHLD, nullptr, &before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Another child of the browser, exited and not the plug-in's to reap.
        pid_t other = fork();
        if (other == 0)
            _exit(7);
        ASSERT_GT(other, 0);
        AwaitExit(other);

        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, Open(ep_[0]));
        pid_t viewer = ViewerPid();
        if (c.kill) {
            kill(viewer, SIGKILL);
            unlink(viewer_.ControlPath().c_str());  // left behind by the killed viewer
        } else {
            EXPECT_EQ("ok", viewer_.Command("exit"));
            viewer_.Disconnect();
        }
        AwaitExit(viewer);
        EXPECT_TRUE(PumpUntil([&] { return Reaped(viewer); })) << "the viewer stays a zombie";
        EXPECT_EQ(nullptr, ep_[0].conn);

        EXPECT_FALSE(Reaped(other));
        int status = 0;
        ASSERT_EQ(other, waitpid(other, &status, 0));
        EXPECT_EQ(7, WEXITSTATUS(status));
        TCTerm(ctx_);
        ctx_ = nullptr;
        StopViewers();
    }
    struct sigaction after;
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST_F(LinkTest, ViewerThatExitsWhileNoConnectionIsOpenIsReapedAndLeavesNoPipe)
{
    struct Case {
        const char* what;
        const char* script;  // progress script; null for the ordinary start
        bool kill;
        const char* copied;  // a progress line that must reach standard error
    } cases[] = {
        {"killed", nullptr, true, nullptr},
        {"exit command", nullptr, false, nullptr},
        {"exit after a late progress line", "@addr\n200 ready\n@sleep 500\n1 late news\n@exit 0\n", false,
         "1 late news"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = OpenDescriptors();
        if (c.script)
            viewer_.SetProgressScript(c.script);
        testing::internal::CaptureStderr();
        ASSERT_EQ(0, Init());  // its test connection is closed at once
        const pid_t viewer = ViewerPid();
        // A quiet pipe wakes nothing.
        EXPECT_EQ(0u, XtAppPending(app_) & XtIMAlternateInput);
        if (c.kill) {
            kill(viewer, SIGKILL);
            unlink(viewer_.ControlPath().c_str());  // left behind by the killed viewer
        } else if (!c.script) {
            EXPECT_EQ("ok", viewer_.Command("exit"));
            viewer_.Disconnect();
        }
        AwaitExit(viewer);
        const bool reaped = PumpUntil([&] { return Reaped(viewer); });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reaped) << "the viewer stays a zombie";
        if (c.copied) {
            EXPECT_NE(std::string::npos, err.find(c.copied)) << err;
        }
        EXPECT_EQ(nullptr, gPersistData->progressPipe);
        EXPECT_EQ(-1, gPersistData->exitPipe);
        const auto left = NewDescriptors(before, OpenDescriptors());
        EXPECT_TRUE(left.empty()) << left.size() << " left open, the first " << left.begin()->second;
        TCTerm(ctx_);
        ctx_ = nullptr;
        StopViewers();
        unsetenv("TAVOSTANDIN_PROGRESS");
    }
}

TEST_F(LinkTest, ProgressPipeIsNotWatchedOnceTheLinkHasEnded)
{
    ASSERT_EQ(0, Init());
    const pid_t viewer = ViewerPid();
    TCTerm(ctx_);
    ctx_ = nullptr;
    kill(viewer, SIGKILL);
    unlink(viewer_.ControlPath().c_str());
    AwaitExit(viewer);
    // The pipe has ended, but no input of the ended link is left to run.
    EXPECT_EQ(0u, XtAppPending(app_) & XtIMAlternateInput);
}

TEST_F(LinkTest, ViewerThatClosedAConnectionRunsOnAndNoTimerOutlivesTheLink)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    ASSERT_EQ(0, Open(ep_[1]));
    pid_t viewer = ViewerPid();
    EXPECT_EQ("ok", viewer_.Command("close 2"));
    ASSERT_TRUE(PumpUntil([&] { return ep_[0].conn == nullptr; }));
    // The viewer still runs and is still the one recorded.
    EXPECT_EQ("ok 32 ANSR:2a000000", viewer_.Command("request 3 40 ASKQ:", StandinViewer::kTimeoutMs, Pump()));
    EXPECT_EQ(viewer, ViewerPid());
    EXPECT_EQ(0, Open(ep_[2]));
    EXPECT_EQ(viewer, ViewerPid());

    // Whatever the loss started is gone with the link: nothing is due later.
    TCClose(ep_[1].conn);
    TCClose(ep_[2].conn);
    ep_[1].conn = ep_[2].conn = nullptr;
    TCTerm(ctx_);
    ctx_ = nullptr;
    usleep(500 * 1000);
    EXPECT_EQ(0u, XtAppPending(app_) & XtIMTimer);
}

}  // namespace
