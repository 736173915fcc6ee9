// Socket operations and the viewer's program name in its failure line.
#include <gtest/gtest.h>

#include "TCTLaunchUnix.h"
#include "TCTSocketUnix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the Unix socket helpers and two process helpers by their visible results: address bytes,
// socket options, returned errors, shortened names and surviving descriptors. The option tests use
// plain socket pairs. The connection tests fork a listener, wait for its ready byte and then
// connect by path; the fixture kills the child and removes its directory. The descriptor test also
// forks, because closing from 5 up would disturb the test process itself.
TEST(SocketAddressTest, PathFillsTheFieldAtMost)
{
    struct Case {
        size_t length;
        int expected;
    } cases[] = {{1, 3}, {107, 109}, {108, 110}, {109, -1}};
    for (const Case& c : cases) {
        std::string path(c.length, 'p');
        sockaddr_un addr;
        // The 0x55 fill makes the zero check below meaningful: zeros behind the path must have
        // been written by the call. Expected results are the path length plus 2, so 108 gives 110
        // with the field full and no terminator, and 109 no longer fits.
        memset(&addr, 0x55, sizeof addr);
        EXPECT_EQ(c.expected, BuildUnixSockAddr(&addr, path.c_str())) << c.length;
        if (c.expected < 0)
            continue;
        EXPECT_EQ(AF_UNIX, addr.sun_family);
        EXPECT_EQ(0, memcmp(addr.sun_path, path.data(), c.length));
        for (size_t i = c.length; i < sizeof addr.sun_path; ++i)
            ASSERT_EQ(0, addr.sun_path[i]) << c.length;
    }
}

// Reads the size the kernel uses, which on Linux is twice the size requested: 4096 set reads back
// as 8192. Tests therefore compare readings, not requested values.
int SendBufferOf(int fd)
{
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return size;
}

TEST(SocketOptionsTest, SendBufferIsRaisedTo64KiB)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    int small = 4096;
    ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    // Without this precondition a system with a large minimum would let the test pass even if
    // SetSndBufSize did nothing.
    ASSERT_LT(SendBufferOf(fds[0]), 65536);
    SetSndBufSize(fds[0]);
    EXPECT_GE(SendBufferOf(fds[0]), 65536);

    int large = 200000;
    ASSERT_EQ(0, setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &large, sizeof large));
    int before = SendBufferOf(fds[1]);
    SetSndBufSize(fds[1]);
    EXPECT_EQ(before, SendBufferOf(fds[1]));
    close(fds[0]);
    close(fds[1]);
}

TEST(SocketOptionsTest, NonBlockIsTheOnlyStatusFlag)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    SetNonBlock(fds[0]);
    // The mask leaves out the access mode, which F_GETFL reports too.
    EXPECT_EQ(O_NONBLOCK, fcntl(fds[0], F_GETFL) & (O_NONBLOCK | O_APPEND));
    EXPECT_EQ(1, TCTSocketIsBlocked(EAGAIN));
    EXPECT_EQ(0, TCTSocketIsBlocked(EINTR));
    close(fds[0]);
    close(fds[1]);
}

// A listening socket in a fresh directory, made by a child process that
// runs as `uid` (or as ourselves for -1) and accepts until killed.
class ListenerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The guard matters: kill with -1, the initial value, would signal every process this user
        // may signal. The directory goes last, since rmdir needs it empty.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void Listen(uid_t uid)
    {
        char pattern[] = "/tmp/tavopeerXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        path_ = dir_ + "/s";
        // mkdtemp creates the directory with mode 0700, in which a child running as another user
        // could not bind its socket.
        ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            // The group changes first, because after setuid the process lacks the privilege to
            // change it.
            if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(3);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr;
            int length = BuildUnixSockAddr(&addr, path_.c_str());
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 5) != 0)
                _exit(4);
            if (write(ready[1], "r", 1) != 1)
                _exit(5);
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c >= 0)
                    close(c);
            }
        }
        // The parent gives up its write end before reading. If the child exits early, read then
        // returns 0 and the assertion fails instead of blocking forever.
        close(ready[1]);
        char byte;
        ASSERT_EQ(1, read(ready[0], &byte, 1)) << "the listener did not start";
        close(ready[0]);
    }
    pid_t child_ = -1;
    std::string dir_, path_;
};

TEST_F(ListenerTest, ConnectsToAPeerOfOurOwnUser)
{
    Listen(static_cast<uid_t>(-1));
    int err = 0;
    int fd = TCTSocketConnect(path_.c_str(), &err);
    ASSERT_GE(fd, 0) << strerror(err);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_GE(SendBufferOf(fd), 65536);
    close(fd);
}

TEST_F(ListenerTest, RefusesAPeerOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    Listen(65534);
    int err = 0;
    EXPECT_EQ(-1, TCTSocketConnect(path_.c_str(), &err));
    // Root passes file mode checks, so this EACCES has to stem from the peer's user, not from the
    // socket file's permissions.
    EXPECT_EQ(EACCES, err);
}

TEST(SocketConnectTest, Failures)
{
    int err = 0;
    EXPECT_EQ(-1, TCTSocketConnect(std::string(109, 'x').c_str(), &err));
    EXPECT_EQ(1, err);
    err = 0;
    EXPECT_EQ(-1, TCTSocketConnect("/nonexistent-tavolin-dir/s", &err));
    EXPECT_EQ(ENOENT, err);
}

TEST(ExecNameTest, NamesAreCutTo255Characters)
{
    const std::string tail9 = "/tavoshow";  // 9 characters with its slash
    struct Case {
        const char* what;
        std::string name;
        std::string expected;
    } cases[] = {
        {"short", "/usr/bin/tavoshow", "/usr/bin/tavoshow"},
        {"exactly 255", std::string(255, 'a'), std::string(255, 'a')},
        {"long with a short last part", std::string(291, 'd') + tail9, std::string(243, 'd') + "..." + tail9},
        {"long last part", "/x/" + std::string(300, 'n'), "/" + std::string(251, 'n') + "..."},
        {"long without a slash", std::string(300, 'w'), std::string(252, 'w') + "..."},
    };
    for (const Case& c : cases) {
        char out[256];
        TCTShortenExecName(c.name.c_str(), out);
        EXPECT_EQ(c.expected, out) << c.what;
        EXPECT_LE(strlen(out), 255u) << c.what;
    }
}


// The descriptors a child still holds after closing from 5 up, reported on
// descriptor 3 (kept below 5); 4 and the numbers above are strays to close.
std::vector<int> LeftAfterClosing(void (*closeFrom)(int))
{
    int report[2];
    if (pipe(report) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        const int limit = static_cast<int>(sysconf(_SC_OPEN_MAX));
        if (dup2(report[1], 3) != 3)
            _exit(1);
        int null = open("/dev/null", O_RDONLY);
        // A dup2 to a number at or above the limit fails and is ignored, so 4096 is a stray just
        // where the limit allows it. The last entry covers the highest usable number.
        for (int fd : {4, 5, 6, 77, 4096, limit - 1})
            dup2(null, fd);
        closeFrom(5);
        for (int fd = 0; fd < limit; ++fd) {
            if (fcntl(fd, F_GETFD) != -1 && write(3, &fd, sizeof fd) != sizeof fd)
                _exit(1);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(0);
    }
    // While the parent held this end, the read loop would never see end of file.
    close(report[1]);
    std::vector<int> left;
    int fd;
    while (read(report[0], &fd, sizeof fd) == sizeof fd)
        left.push_back(fd);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return left;
}

TEST(CloseDescriptorsTest, EverythingFromFiveUpIsClosedEitherWay)
{
    std::vector<int> expected;
    // Standard descriptors count just when the test runner left them open.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            expected.push_back(fd);
    expected.push_back(3);
    expected.push_back(4);
    EXPECT_EQ(expected, LeftAfterClosing(TCTCloseDescriptorsFrom));
    // A nonzero result ends the child with status 2, which LeftAfterClosing reports as a failure,
    // so this variant cannot quietly give up.
    EXPECT_EQ(expected, LeftAfterClosing([](int lowest) {
        if (TCTCloseListedDescriptorsFrom(lowest) != 0)
            _exit(2);
    }));
}

}  // namespace
