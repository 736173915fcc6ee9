/*
 * Reads /proc to tell which descriptors a process holds and which children it has, and starts,
 * watches and reaps child processes for tests. The lookups share helpers that build the /proc
 * path, list numeric entries and split the stat line. A process or descriptor may vanish between
 * listing and reading, so a failed read gives an empty or marked result instead of an error.
 * AwaitExit and Reaped leave a zombie in place; ReapWhile is what collects one.
 */
#include "Descriptors.h"
#include "Waits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string ProcDir(pid_t pid)
{
    return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
}

// The numeric entries of a /proc directory.
std::vector<long> NumericEntries(const std::string& path, int* listFd = nullptr)
{
    std::vector<long> numbers;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return numbers;
    // Noted while the directory is open. After closedir the caller uses it only as a number to
    // compare with.
    if (listFd)
        *listFd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long n = strtol(entry->d_name, &end, 10);
        // The whole name must be digits: "12" is taken, while ".", "self" and "12a" are not.
        if (end != entry->d_name && *end == '\0')
            numbers.push_back(n);
    }
    closedir(dir);
    return numbers;
}

}  // namespace

std::map<int, std::string> OpenDescriptors(pid_t pid)
{
    std::map<int, std::string> fds;
    const std::string dir = ProcDir(pid) + "/fd";
    int listFd = -1;
    // The listing descriptor belongs to this process, so it is asked for only when pid is 0. In
    // another process the same number may be a descriptor of its own.
    std::vector<long> numbers = NumericEntries(dir, pid == 0 ? &listFd : nullptr);
    for (long n : numbers) {
        if (n == listFd)
            continue;
        char target[4096];
        // readlink adds no terminator, so the string is built from the returned length. A
        // descriptor closed since the listing fails here and is left out.
        ssize_t length = readlink((dir + "/" + std::to_string(n)).c_str(), target, sizeof target - 1);
        if (length >= 0)
            fds[static_cast<int>(n)] = std::string(target, static_cast<size_t>(length));
    }
    return fds;
}

long DescriptorFlags(int fd, pid_t pid)
{
    std::ifstream in(ProcDir(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "flags:") == 0)
            return strtol(line.c_str() + 6, nullptr, 8);
    }
    return -1;
}

bool IsCloseOnExec(int fd, pid_t pid)
{
    long flags = DescriptorFlags(fd, pid);
    // The sign test comes first because -1 has all bits set and would make a closed descriptor
    // look close-on-exec.
    return flags >= 0 && (flags & O_CLOEXEC) != 0;
}

std::map<int, std::string> NewDescriptors(const std::map<int, std::string>& before,
                                          const std::map<int, std::string>& now)
{
    std::map<int, std::string> added;
    for (const auto& entry : now) {
        auto old = before.find(entry.first);
        // A reused number counts as new: 5 was "pipe:[10]" and is now "pipe:[11]".
        if (old == before.end() || old->second != entry.second)
            added.insert(entry);
    }
    return added;
}

std::set<std::string> Targets(const std::map<int, std::string>& fds)
{
    std::set<std::string> targets;
    for (const auto& entry : fds)
        targets.insert(entry.second);
    return targets;
}

namespace {

// The fields of /proc/<pid>/stat after the command name: state first. Read
// without a stream of the standard library: the read fails (ESRCH) when the
// process ends after the open, and a stream's buffer throws then.
std::vector<std::string> StatFields(pid_t pid)
{
    int fd = open((ProcDir(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];  // the whole entry comes in one read
    ssize_t length = fd >= 0 ? read(fd, buffer, sizeof buffer) : -1;
    if (fd >= 0)
        ::close(fd);
    // A failed open or read gives length -1, which becomes an empty text and then an empty field
    // list.
    const std::string text(buffer, size_t(std::max<ssize_t>(length, 0)));
    // The command name may itself hold spaces and parentheses, so the last ')' ends it: "7 (a) b)
    // S 3" yields "S" and "3".
    size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream words(text.substr(close + 1));
    for (std::string word; words >> word;)
        fields.push_back(word);
    return fields;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t pid)
{
    const pid_t parent = pid == 0 ? getpid() : pid;
    std::vector<pid_t> children;
    for (long n : NumericEntries("/proc")) {
        std::vector<std::string> fields = StatFields(static_cast<pid_t>(n));
        // fields[1] is the parent's pid. A process that ended after the listing has no fields and
        // is skipped.
        if (fields.size() > 1 && std::stol(fields[1]) == parent)
            children.push_back(static_cast<pid_t>(n));
    }
    return children;
}

char ProcessState(pid_t pid)
{
    std::vector<std::string> fields = StatFields(pid);
    return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

std::string ProcessStartTime(pid_t pid)
{
    std::vector<std::string> fields = StatFields(pid);  // fields[0] is field 3
    // Field 22 has index 22 - 3 = 19, as the first two fields are cut off.
    return fields.size() > 19 ? fields[19] : "";
}

std::string ProcessName(pid_t pid)
{
    std::ifstream in(ProcDir(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool IsRunning(pid_t pid)
{
    char state = ProcessState(pid);
    return state != 0 && state != 'Z';
}

void AwaitExit(pid_t child)
{
    siginfo_t info;
    // WNOWAIT leaves the zombie for others. Only an interrupted wait is repeated; another error,
    // such as ECHILD, ends it.
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

bool Reaped(pid_t child)
{
    siginfo_t info;
    // WNOHANG makes the call return 0 both for a running child and for a zombie, so ECHILD is what
    // tells that the child is gone.
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

pid_t StartSleeper()
{
    char name[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {name, seconds, nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
    // The name changes to "sleep" once the child has executed the program. The pid is returned
    // even if the deadline passes first.
    while (ProcessName(pid) != "sleep" && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    return pid;
}

pid_t StartExitingChild()
{
    const pid_t child = vfork();  // cheap also for a large process, as under the sanitizers
    if (child == 0)
        _exit(0);
    return child;
}

void ReapWhile(pid_t child, std::chrono::microseconds after, const std::function<void()>& look)
{
    std::atomic<bool> ready{false}, started{false};
    std::thread reaper([&] {
        ready = true;
        // Both threads spin on the flags instead of sleeping, so that the delay and look() start
        // as close together as possible.
        while (!started) {
        }
        const auto at = std::chrono::steady_clock::now() + after;
        while (std::chrono::steady_clock::now() < at) {
        }
        waitpid(child, nullptr, 0);
    });
    // Joins even when look() throws; destroying a thread that is still joinable would end the test
    // process.
    struct Joined {
        std::thread& thread;
        ~Joined() { thread.join(); }
    } joined{reaper};
    while (!ready) {
    }
    started = true;
    look();
}
