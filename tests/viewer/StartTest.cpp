// Start, progress lines and the ways the stand-in ends.
#include "Fixture.h"

#include "Descriptors.h"
#include "stale_dirs.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// lstat does not follow links, so a link to nothing counts as existing.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST_F(StandinTest, WritesAddressThenReadyAndLogsItsArguments)
{
    ASSERT_TRUE(process_.Start(":42"));
    std::string address, ready;
    ASSERT_TRUE(process_.ReadProgressLine(address));
    ASSERT_TRUE(process_.ReadProgressLine(ready));
    // rfind from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(address.rfind("110 SocketAddr=/", 0), 0u) << address;
    // Only the first digit counts: the rest of the ready line is left open.
    EXPECT_EQ(ready[0], '2') << ready;
    EXPECT_EQ(control_.WaitLog("start.*"), "start --display :42 -progressPipe 3 -exitPipe 4");

    // "110 SocketAddr=" has 15 characters, so the path begins at its slash.
    std::string path = address.substr(15);
    struct stat sock, dir;
    ASSERT_EQ(lstat(path.c_str(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    ASSERT_EQ(lstat(path.substr(0, path.rfind('/')).c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.st_uid, geteuid());
}

TEST_F(StandinTest, ExitPipeEndOfFileEndsItAndRemovesTheSocketDirectory)
{
    StartViewer();
    std::string dir = socketPath_.substr(0, socketPath_.rfind('/'));
    process_.CloseExitPipe();
    EXPECT_EQ(process_.Wait(), 0);
    EXPECT_FALSE(Exists(socketPath_));
    EXPECT_FALSE(Exists(dir));
    EXPECT_FALSE(Exists(control_.ControlPath()));
    // Read after Wait has returned: the viewer adds nothing more, and the last line is its final
    // one.
    EXPECT_EQ(control_.LogLines().back(), "exit exitpipe");
}

TEST_F(StandinTest, ExitCommandEndsCleanly)
{
    StartViewer();
    EXPECT_EQ(control_.Command("exit"), "ok");
    EXPECT_EQ(process_.Wait(), 0);
    EXPECT_FALSE(Exists(socketPath_.substr(0, socketPath_.rfind('/'))));
    EXPECT_EQ(control_.LogLines().back(), "exit command");
}

// Viewers started meanwhile make their directories in a directory of the
// test's own, where no other test's viewer clears what is left behind.
class OwnTmpDir {
public:
    // Makes the directory, whose parent has to exist, and points TMPDIR at it for the lifetime of
    // the object. hadOld_ tells an unset TMPDIR from an empty one, which old_ alone could not.
    explicit OwnTmpDir(const std::string& path) : path_(path)
    {
        const char* old = getenv("TMPDIR");
        hadOld_ = old != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        old_ = old ? old : "";
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        setenv("TMPDIR", path.c_str(), 1);
    }
    // Puts back the variable only; the directory and what is in it stay on disk.
    ~OwnTmpDir()
    {
        if (hadOld_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

TEST_F(StandinTest, DieExitsAtOnceLeavingTheSocketBehind)
{
    // Declared before the start, because the viewer takes TMPDIR from the environment it is
    // started with.
    OwnTmpDir tmp(control_.Dir() + "/tmp");
    StartViewer();
    EXPECT_EQ(control_.Command("die"), "ok");
    EXPECT_EQ(process_.Wait(), 1);
    EXPECT_TRUE(Exists(socketPath_));
    EXPECT_EQ(control_.LogLines().back(), "exit die");
    std::string dir = socketPath_.substr(0, socketPath_.rfind('/'));
    // The viewer left both behind, so the test removes them, the socket first because rmdir needs
    // an empty directory.
    unlink(socketPath_.c_str());
    rmdir(dir.c_str());
}

// A directory as a viewer leaves it: mode 0700, the marker naming its owner
// ("tavoshow <pid> <start time> <socket name>") and a socket.
void MakeSocketDir(const std::string& dir, const std::string& marker, mode_t mode = 0700)
{
    ASSERT_EQ(mkdir(dir.c_str(), mode), 0) << dir;
    // The umask cuts the mode given to mkdir: under 027, 0755 would become 0750. chmod sets the
    // exact bits that the cases depend on.
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    std::ofstream(dir + "/owner") << marker << "\n";
    ASSERT_EQ(chmod((dir + "/owner").c_str(), 0600), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/socket";
    // Strictly less, so that the zeroed address keeps a zero byte after the copied path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The file that bind made outlives the descriptor, which gives a socket that nobody listens
    // on.
    close(fd);
}

// Fills a private TMPDIR with directories, starts the fixture's viewer and checks which of them
// its start removed. The cases expect a directory to go only if it is a real one of the same user
// with mode 0700, and its marker is a regular file naming a process that has ended or whose start
// time differs.
TEST_F(StandinTest, StartRemovesSocketDirectoriesOfViewersThatAreGone)
{
    OwnTmpDir own(control_.Dir() + "/tmp");
    const std::string& tmp = own.Path();

    // Viewers besides the fixture's run without a control socket.
    const std::string control = control_.ControlPath();
    unsetenv("TAVOSTANDIN_CONTROL");
    // A viewer killed outright leaves its directory.
    std::string killedDir;
    {
        ViewerProcess killed;
        ASSERT_TRUE(killed.Start());
        std::string path = killed.ReadStartLines();
        ASSERT_FALSE(path.empty());
        killedDir = path.substr(0, path.rfind('/'));
        kill(killed.Pid(), SIGKILL);
        // An end by signal is reported as 128 plus its number, for SIGKILL 128 + 9 = 137.
        EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
        ASSERT_TRUE(Exists(killedDir + "/socket"));
    }
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Reaped at once, so that the pid belongs to no process. Should it be given out again, the
    // start time 1 in the marker would still not fit the new one.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // An exited child not yet reaped: its pid and start time still show.
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t zombie = fork();
    if (zombie == 0) {
        char byte;
        // The child's own copy of the write end would keep its read from ever seeing end of file.
        close(hold[1]);
        _exit(read(hold[0], &byte, 1) == 1 ? 0 : 1);
    }
    // Read while the child is held by the pipe and so still running; closing both ends then makes
    // its read return 0, and it exits.
    const std::string zombieStart = ProcessStartTime(zombie);
    close(hold[0]);
    close(hold[1]);
    siginfo_t info;
    // WNOWAIT waits for the exit without reaping, so the child stays a zombie until the waitpid at
    // the end of the test.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const std::string alive = std::to_string(getpid());
    const std::string stale = "tavoshow " + std::to_string(dead) + " 1 socket";
    // A marker line, the directory's mode and whether the viewer's start should remove it. An
    // empty marker stands for no owner file at all.
    struct Case {
        const char* name;
        std::string marker;
        mode_t mode;
        bool removed;
    } cases[] = {
        {"tavoshow-dead", stale, 0700, true},
        {"tavoshow-reused", "tavoshow " + alive + " 1 socket", 0700, true},  // the pid runs another program now
        {"tavoshow-zombie", "tavoshow " + std::to_string(zombie) + " " + zombieStart + " socket", 0700, true},
        {"tavoshow-alive", "tavoshow " + alive + " " + ProcessStartTime(getpid()) + " socket", 0700, false},
        {"tavoshow-nomarker", "", 0700, false},
        {"tavoshow-garbled", "tavoshow x y socket", 0700, false},
        {"tavoshow-shared", stale, 0755, false},
    };
    for (const Case& c : cases) {
        MakeSocketDir(tmp + "/" + c.name, c.marker, c.mode);
        // MakeSocketDir writes an owner file even for an empty marker, so it is taken away here.
        if (c.marker.empty())
            unlink((tmp + "/" + c.name + "/owner").c_str());
    }
    // Not ours by name alone: a link to a stale directory, a marker that is
    // a link, another user's directory.
    MakeSocketDir(tmp + "/target", stale);
    // The target's own name lacks the "tavoshow-" prefix, so it could be emptied only by following
    // this link.
    ASSERT_EQ(symlink((tmp + "/target").c_str(), (tmp + "/tavoshow-link").c_str()), 0);
    MakeSocketDir(tmp + "/tavoshow-markerlink", "");
    unlink((tmp + "/tavoshow-markerlink/owner").c_str());
    // The link leads to a stale marker in a directory of the right mode, so nothing but its being
    // a link spares the directory.
    ASSERT_EQ(symlink((tmp + "/target/owner").c_str(), (tmp + "/tavoshow-markerlink/owner").c_str()), 0);
    const bool root = geteuid() == 0;
    // Only root can give a directory to another user; without root this case is left out.
    if (root) {
        MakeSocketDir(tmp + "/tavoshow-otheruser", stale);
        ASSERT_EQ(lchown((tmp + "/tavoshow-otheruser").c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown((tmp + "/tavoshow-otheruser/owner").c_str(), 65534, 65534), 0);
    }

    // The fixture's viewer gets the control path back for its start. StartViewer returns after the
    // start lines, so the variable can go again before the second viewer starts.
    setenv("TAVOSTANDIN_CONTROL", control.c_str(), 1);
    StartViewer();
    unsetenv("TAVOSTANDIN_CONTROL");
    const std::string ownDir = socketPath_.substr(0, socketPath_.rfind('/'));
    EXPECT_EQ(ownDir.rfind(tmp + "/tavoshow-", 0), 0u) << ownDir;
    EXPECT_FALSE(Exists(killedDir));
    for (const Case& c : cases)
        EXPECT_EQ(Exists(tmp + "/" + c.name), !c.removed) << c.name;
    EXPECT_TRUE(Exists(tmp + "/target/socket"));
    EXPECT_TRUE(Exists(tmp + "/tavoshow-markerlink/socket"));
    if (root) {
        EXPECT_TRUE(Exists(tmp + "/tavoshow-otheruser/socket"));
    }
    // A second viewer leaves the running one alone.
    {
        // Starts in the same TMPDIR, where it comes across the directory of the fixture's viewer,
        // whose owner is alive.
        ViewerProcess second;
        ASSERT_TRUE(second.Start());
        EXPECT_FALSE(second.ReadStartLines().empty());
        EXPECT_TRUE(Exists(socketPath_));
        second.CloseExitPipe();
        EXPECT_EQ(second.Wait(), 0);
    }
    EXPECT_TRUE(Exists(socketPath_));
    // Ended here and not at the end of the test, so that the removal of its directory can be
    // checked.
    ExpectCleanExit();
    EXPECT_FALSE(Exists(ownDir));
    // Reaped only now, as its directory had to be judged while it was a zombie.
    waitpid(zombie, nullptr, 0);
}

// The owners of the markers that a start looks at may end meanwhile: one
// that is reaped between the open and the read of its /proc entry is gone,
// and its directory with it.
TEST(StaleSocketDirTest, OwnerEndingWhileItsMarkerIsReadIsGone)
{
    StandinViewer scratch;  // a private directory
    const std::string dir = scratch.Dir() + "/tavoshow-ending";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        pid_t owner = StartExitingChild();
        // Start time 1 does not fit the child, so the directory is stale whether the child is
        // still found or already gone. MakeSocketDir needs the name to be free, which the check at
        // the end of each attempt makes sure of.
        MakeSocketDir(dir, "tavoshow " + std::to_string(owner) + " 1 socket");
        // The reap comes a little later in each attempt, across the lookup.
        ReapWhile(owner, std::chrono::microseconds(attempt % 64),
                  [&] { RemoveStaleSocketDirs(scratch.Dir()); });
        ASSERT_FALSE(Exists(dir)) << "attempt " << attempt;
    }
}

TEST_F(StandinTest, TerminateSignalEndsCleanly)
{
    StartViewer();
    // The answer shows that the viewer is serving before the signal is sent.
    ASSERT_EQ(control_.Command("ping"), "ok");
    kill(process_.Pid(), SIGTERM);
    EXPECT_EQ(process_.Wait(), 0);
    EXPECT_FALSE(Exists(socketPath_));
    EXPECT_EQ(control_.LogLines().back(), "exit signal");
}

}  // namespace

namespace {

// Progress scripts: what reaches the pipe, and how the viewer goes on.
struct ScriptCase {
    const char* name;
    const char* script;
    std::vector<std::string> lines;  // "@addr" stands for the real address line
    int exitStatus;                  // -1: still running after the script
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class ProgressScriptTest : public StandinTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ProgressScriptTest, WritesItsLinesAndEndsAsScripted)
{
    const ScriptCase& c = GetParam();
    // Has to come before Start: the viewer finds the script through its environment.
    control_.SetProgressScript(c.script);
    ASSERT_TRUE(process_.Start());
    for (const std::string& expected : c.lines) {
        std::string line;
        ASSERT_TRUE(process_.ReadProgressLine(line)) << "missing " << expected;
        if (expected == "@addr") {
            ASSERT_EQ(line.rfind("110 SocketAddr=/", 0), 0u) << line;
            EXPECT_TRUE(Exists(line.substr(15)));
        } else {
            EXPECT_EQ(line, expected);
        }
    }
    std::string extra;
    // A viewer that exits closes its end of the pipe, so the next read has to fail. One that goes
    // on may keep the pipe open, where a read would only wait, so a ping shows that it is alive.
    if (c.exitStatus >= 0) {
        EXPECT_FALSE(process_.ReadProgressLine(extra)) << extra;
        EXPECT_EQ(process_.Wait(), c.exitStatus);
        EXPECT_EQ(control_.LogLines().back(), "exit script " + std::to_string(c.exitStatus));
    } else {
        EXPECT_EQ(control_.Command("ping"), "ok");
    }
}

// Script lines with @ are instructions: @addr comes out as the address line, and @exit 3 writes
// nothing itself. An empty line and a last line without a newline still arrive as lines of their
// own.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ProgressScriptTest,
    ::testing::Values(
        ScriptCase{"InformationAroundTheAddress", "100 hello\n@addr\n300 note\n200 done\n",
                   {"100 hello", "@addr", "300 note", "200 done"}, -1},
        ScriptCase{"FailureLineThenExit", "500 no way\n@exit 3\n", {"500 no way"}, 3},
        ScriptCase{"ReadyWithoutAddress", "200 ready\n", {"200 ready"}, -1},
        ScriptCase{"GarbageAndEmptyLinesVerbatim", "what?\n\n@addr\n", {"what?", "", "@addr"}, -1},
        ScriptCase{"LastLineWithoutNewline", "@addr\n201 end", {"@addr", "201 end"}, -1}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST_F(StandinTest, ScriptCloseEndsThePipeButNotTheViewer)
{
    // The line after @close is there to show that it never reaches the pipe; the failing second
    // read is the end of the pipe, not of the viewer.
    control_.SetProgressScript("@addr\n@close\n200 never\n");
    ASSERT_TRUE(process_.Start());
    std::string line;
    ASSERT_TRUE(process_.ReadProgressLine(line));
    EXPECT_FALSE(process_.ReadProgressLine(line)) << line;
    EXPECT_EQ(control_.Command("ping"), "ok");
    process_.CloseExitPipe();
    EXPECT_EQ(process_.Wait(), 0);
}

TEST_F(StandinTest, ScriptSleepKeepsServingTheControlSocket)
{
    // The start stays inside the script and the address is not written, so StartViewer, which
    // needs both start lines, cannot be used here.
    control_.SetProgressScript("100 before\n@sleep 600000\n@addr\n");
    ASSERT_TRUE(process_.Start());
    std::string line;
    ASSERT_TRUE(process_.ReadProgressLine(line));
    EXPECT_EQ(line, "100 before");
    EXPECT_EQ(control_.Command("ping"), "ok");
    EXPECT_EQ(control_.Command("exit"), "ok");
    // The exit command ended the viewer during the sleep, so the pipe closes without the address
    // line.
    EXPECT_FALSE(process_.ReadProgressLine(line)) << line;
    EXPECT_EQ(process_.Wait(), 0);
}

TEST_F(StandinTest, ScriptIgnoreTermSurvivesTheSignal)
{
    control_.SetProgressScript("@ignore-term\n@addr\n200 ok\n");
    // Returns only after the two lines that follow @ignore-term in the script, so the signal
    // cannot come before it is ignored.
    StartViewer();
    kill(process_.Pid(), SIGTERM);
    EXPECT_EQ(control_.Command("ping"), "ok");
    EXPECT_EQ(control_.Command("exit"), "ok");
    EXPECT_EQ(process_.Wait(), 0);
}

TEST_F(StandinTest, SocketDirectoryAndNameGiveAnExact108BytePath)
{
    std::string dir = control_.Dir() + "/s";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Directory, slash and name make 108 bytes, all of sun_path on Linux with no room for a zero
    // byte. A directory of 30 bytes gets a name of 77.
    std::string name(108 - dir.size() - 1, 'n');
    control_.SetSocket(dir, name);
    StartViewer();
    EXPECT_EQ(socketPath_, dir + "/" + name);
    EXPECT_EQ(socketPath_.size(), 108u);
    int fd = ConnectTo(socketPath_);
    EXPECT_GE(fd, 0);
    // The id is 1 because StartViewer, unlike StartLikePlugin, makes no test connection first.
    EXPECT_EQ(control_.Command("wait-accept 1 " + std::to_string(kHangMs)), "ok");
    close(fd);
    EXPECT_EQ(control_.Command("exit"), "ok");
    EXPECT_EQ(process_.Wait(), 0);
    EXPECT_FALSE(Exists(socketPath_));
    EXPECT_TRUE(Exists(dir)) << "a given directory is not the viewer's to remove";
}

// Starts that cannot succeed: a '5' line, status 1, nothing left behind.
struct FailCase {
    const char* name;
    void (*prepare)(StandinViewer& v);
};

void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class StartFailureTest : public StandinTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(StartFailureTest, WritesAFailureLineAndExits)
{
    // Runs before Start, since some cases change the environment that the viewer is started with.
    GetParam().prepare(control_);
    ASSERT_TRUE(process_.Start());
    std::string line;
    ASSERT_TRUE(process_.ReadProgressLine(line));
    EXPECT_EQ(line.rfind("500 ", 0), 0u) << line;
    // One failure line and then the end of the pipe: a second line would fail the test.
    EXPECT_FALSE(process_.ReadProgressLine(line)) << line;
    EXPECT_EQ(process_.Wait(), 1);
    EXPECT_EQ(control_.LogLines().back().rfind("exit startfail ", 0), 0u);
}

// SocketPathOf109Bytes is one byte above the length that
// SocketDirectoryAndNameGiveAnExact108BytePath shows to work.
INSTANTIATE_TEST_SUITE_P(
    Failures, StartFailureTest,
    ::testing::Values(
        FailCase{"ControlPathIsALink",
                 [](StandinViewer& v) { ASSERT_EQ(symlink((v.Dir() + "/elsewhere").c_str(), v.ControlPath().c_str()), 0); }},
        FailCase{"ControlDirectoryNotPrivate",
                 [](StandinViewer& v) {
                     std::string open = v.Dir() + "/open";
                     ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
                     // mkdir would lose the group and other write bits to a usual umask such as
                     // 022, leaving 0755.
                     ASSERT_EQ(chmod(open.c_str(), 0777), 0);
                     setenv("TAVOSTANDIN_CONTROL", (open + "/control").c_str(), 1);
                 }},
        FailCase{"SocketPathOf109Bytes",
                 [](StandinViewer& v) { v.SetSocket(v.Dir(), std::string(109 - v.Dir().size() - 1, 'n')); }},
        FailCase{"SocketNameTaken",
                 [](StandinViewer& v) {
                     // A link to nothing still takes up the name, although a lookup that follows
                     // links finds no file there.
                     ASSERT_EQ(symlink("/nonexistent", (v.Dir() + "/taken").c_str()), 0);
                     v.SetSocket(v.Dir(), "taken");
                 }},
        FailCase{"ProgressScriptMissing",
                 [](StandinViewer& v) { setenv("TAVOSTANDIN_PROGRESS", (v.Dir() + "/none").c_str(), 1); }}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

}  // namespace
