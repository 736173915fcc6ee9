// tavoshow: a stand-in for the document viewer application, for tests.
// Started as "<name> --display <dpy> -progressPipe 3 -exitPipe 4".
#include "control.h"
#include "parttext.h"
#include "progress.h"
#include "stale_dirs.h"
#include "viewer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Turns a signal into a readable descriptor, so that the loop handles termination as ordinary
// input and the handler itself does next to nothing.
int gSignalPipe[2] = {-1, -1};

void OnTerminate(int)
{
    char byte = 0;
    // write() may be called from a signal handler. The pipe is non-blocking, so a full one drops
    // the byte instead of hanging, and the bytes already waiting still wake the reader.
    ssize_t ignored = write(gSignalPipe[1], &byte, 1);
    (void)ignored;
}

struct Launch {
    std::string display;
    int progressFd = 3;
    int exitFd = 4;
};

// An option given twice keeps its last value. On false, `why` names the option, and `out` keeps
// what was parsed before it.
bool ParseArgs(int argc, char** argv, Launch& out, std::string& why)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool known = arg == "--display" || arg == "-progressPipe" || arg == "-exitPipe";
        if (!known)
            continue;  // other options are not ours to judge
        if (i + 1 >= argc) {
            why = arg + " needs a value";
            return false;
        }
        std::string value = argv[++i];
        uint32_t fd = 0;
        if (arg == "--display")
            out.display = value;
        else if (!ParseU32(value, fd) || fd > 65535)
            return why = arg + " " + value + " is not a descriptor", false;
        else
            (arg == "-progressPipe" ? out.progressFd : out.exitFd) = int(fd);
    }
    return true;
}

bool IsOpen(int fd)
{
    // F_GETFD only queries the descriptor and fails when the number is not open, which is how a
    // pipe the launcher did not pass is noticed.
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

std::string Env(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

bool WatchSignals(Viewer& viewer, std::string& why)
{
    // The pipe has to exist before the handlers are installed, since OnTerminate writes to it.
    if (pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        why = "no signal pipe";
        return false;
    }
    struct sigaction sa = {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    viewer.WatchSignals(gSignalPipe[0]);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Without this, writing to a pipe whose reader has gone would kill the process; now write()
    // fails with EPIPE, which Printer logs as "reader-gone".
    signal(SIGPIPE, SIG_IGN);
    Launch launch;
    std::string why;
    // A bad argument is not reported yet: the progress descriptor and the log are set up first, so
    // that the failure below reaches both.
    bool argsOk = ParseArgs(argc, argv, launch, why);
    int progressFd = IsOpen(launch.progressFd) ? launch.progressFd : -1;

    EventLog log;
    std::string logPath = Env("TAVOSTANDIN_LOG");
    if (!logPath.empty() && !log.Open(logPath.c_str(), why)) {
        WriteProgressLine(progressFd, "500 tavoshow cannot start: " + why);
        return 1;
    }
    std::string started = "start";
    for (int i = 1; i < argc; ++i)
        started += std::string(" ") + argv[i];
    log.Line(started);

    Viewer viewer(log);
    viewer.GetViews().SetDisplayName(launch.display);
    std::string ownColormap = Env("TAVOSTANDIN_OWN_COLORMAP");
    viewer.GetViews().SetOwnColormap(!ownColormap.empty() && ownColormap != "0");
    std::string printBytes = Env("TAVOSTANDIN_PRINT_BYTES");
    uint32_t printLength = 0;
    // Here and for the byte bound, `why` is set only while argsOk still holds, so the first fault
    // found is the one reported.
    if (!printBytes.empty()) {
        if (ParseU32(printBytes, printLength))
            viewer.GetPrinter().SetOutputLength(printLength);
        else if (argsOk)
            argsOk = false, why = "TAVOSTANDIN_PRINT_BYTES " + printBytes + " is not a number";
    }
    std::string maxBytes = Env("TAVOSTANDIN_MAX_BYTES");
    if (!maxBytes.empty()) {
        char* end = nullptr;
        errno = 0;
        unsigned long long bound = strtoull(maxBytes.c_str(), &end, 10);
        // strtoull would accept leading blanks and a sign, so the first character must be a digit.
        // "12k" fails on *end, and a number beyond 64 bits fails on errno.
        if (maxBytes[0] >= '0' && maxBytes[0] <= '9' && *end == 0 && errno == 0)
            viewer.Docs().SetBounds(bound, bound);
        else if (argsOk)
            argsOk = false, why = "TAVOSTANDIN_MAX_BYTES " + maxBytes + " is not a number";
    }
    // Directories of viewers killed before they could remove them.
    RemoveStaleSocketDirs(SocketDirParent());
    Control control(viewer);
    Progress progress(viewer, progressFd);
    std::string controlPath = Env("TAVOSTANDIN_CONTROL");
    std::string script = Env("TAVOSTANDIN_PROGRESS");
    // The steps run in this order and stop at the first failure, so `why` describes that step.
    // Unset control and script variables skip their steps.
    bool ready = argsOk && WatchSignals(viewer, why) &&
                 viewer.Listen(Env("TAVOSTANDIN_SOCKDIR"), Env("TAVOSTANDIN_SOCKNAME"), why) &&
                 (controlPath.empty() || control.Listen(controlPath, why)) &&
                 (script.empty() || progress.LoadScript(script, why));
    if (!ready) {
        WriteProgressLine(progressFd, "500 tavoshow cannot start: " + why);
        log.Line("exit startfail " + why);
        // Listen may already have succeeded when the control path or the script fails, so the
        // socket is removed here too.
        viewer.RemoveSocket();
        return 1;
    }
    if (script.empty())
        progress.UseStartLines();
    if (IsOpen(launch.exitFd))
        viewer.WatchExitPipe(launch.exitFd);
    viewer.AddClient(&progress);
    viewer.AddClient(&control);
    return viewer.Run();
}
