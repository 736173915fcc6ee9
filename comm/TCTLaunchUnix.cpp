// Viewer launch: the persist record, the start lines and progress pipe, the exit pipe, the looks for a gone viewer.
#include "TCTLaunchUnix.h"

#include "TC.h"
#include "TCTUnix.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

TCTPersistData* gPersistData = nullptr;

namespace {

const int32_t kViewerNotStarted = 0x400F0003;
const int32_t kNoSocketAddress = 0x400F0004;

}  // namespace

// ---- the persist record ----------------------------------------------------

TCTPersistData* GetPersistData(Display* display)
{
    static const char kName[] = "TCTPersistData";
    XrmDatabase db = XrmGetDatabase(display);
    char* type = nullptr;
    XrmValue value;
    if (db && XrmGetResource(db, kName, kName, &type, &value) && type && strcmp(type, kName) == 0 &&
        value.size == sizeof(TCTPersistData*)) {
        TCTPersistData* found;
        memcpy(&found, value.addr, sizeof found);
        if (found)
            return found;
    }
    TCTPersistData* record = reinterpret_cast<TCTPersistData*>(XtCalloc(1, sizeof(TCTPersistData)));
    record->exitPipe = -1;
    value.size = sizeof record;
    value.addr = reinterpret_cast<XPointer>(&record);
    bool attach = db == nullptr;
    XrmPutResource(&db, kName, kName, &value);
    if (attach)  // the display had no database yet: keep the new one on it
        XrmSetDatabase(display, db);
    return record;
}

// ---- launching the viewer --------------------------------------------------

namespace {

const char kDefaultProgram[] = "tavoshow";
const char kAddressPrefix[] = "110 SocketAddr=";
const size_t kAddressPrefixLength = sizeof kAddressPrefix - 1;
const size_t kProgressLineSize = 1024;

void AddDescriptorFlags(int fd, int getCommand, int setCommand, int flags)
{
    int current = fcntl(fd, getCommand);
    if (current != -1)
        fcntl(fd, setCommand, current | flags);
}

// Reads what the pipe holds without blocking, copying each line to standard
// error. True when the viewer still runs (no data, pipe open).
bool DrainProgressPipe(FILE* pipe)
{
    AddDescriptorFlags(fileno(pipe), F_GETFL, F_SETFL, O_NONBLOCK);
    char line[kProgressLineSize];
    for (;;) {
        errno = 0;
        if (fgets(line, sizeof line, pipe)) {
            fputs(line, stderr);
            continue;
        }
        bool running = !feof(pipe) && errno == EAGAIN;
        clearerr(pipe);
        return running;
    }
}

void CloseExitPipe(TCTPersistData* p)
{
    if (p->exitPipe >= 0)
        close(p->exitPipe);
    p->exitPipe = -1;
}

// Reaps the forgotten viewer once it has exited; true when none is left.
// Only its own pid is waited for: the browser's other children are not ours.
bool ReapLostViewer(TCTPersistData* p)
{
    if (p->lostPid == 0)
        return true;
    pid_t reaped = waitpid(p->lostPid, nullptr, WNOHANG);
    if (reaped == 0 || (reaped < 0 && errno == EINTR))
        return false;
    p->lostPid = 0;  // reaped, or not ours to reap (the browser ignores SIGCHLD)
    return true;
}

const unsigned long kLookIntervalMs = 100;
const int kLooks = 20;

void LookForGoneViewer(XtPointer clientData, XtIntervalId*);
void ProgressInputProc(XtPointer clientData, int*, XtInputId*);

// Watches the recorded viewer's progress pipe from the browser's loop, so
// that its end is noticed whether or not a connection is open. A quiet pipe
// does not wake the loop.
void WatchProgressPipe(TCTPrivate* context)
{
    TCTPersistData* p = gPersistData;
    if (context->progressInput || !p || !p->progressPipe)
        return;
    context->progressInput = XtAppAddInput(context->appContext, fileno(p->progressPipe),
                                           reinterpret_cast<XtPointer>(XtInputReadMask), ProgressInputProc, context);
}

void UnwatchProgressPipe(TCTPrivate* context)
{
    if (context->progressInput)
        XtRemoveInput(context->progressInput);
    context->progressInput = 0;
}

void ScheduleLooks(TCTPrivate* context)
{
    context->reapLooksLeft = kLooks;
    if (!context->reapTimer)
        context->reapTimer = XtAppAddTimeOut(context->appContext, kLookIntervalMs, LookForGoneViewer, context);
}

void ForgetViewer(TCTPersistData* p, TCTPrivate* context)
{
    if (p->viewerPid != 0) {
        UnixDebugWriteToFile("LaunchTavolin : Going to wait on PID %d", static_cast<int>(p->viewerPid));
        ReapLostViewer(p);  // one slot: an earlier one that never exited is given up
        p->lostPid = p->viewerPid;
        if (!ReapLostViewer(p))
            ScheduleLooks(context);
        UnixDebugWriteToFile("LaunchTavolin : Finished waiting on PID %d", static_cast<int>(p->viewerPid));
        p->viewerPid = 0;
    }
    if (p->socketAddr) {
        XtFree(p->socketAddr);
        p->socketAddr = nullptr;
        context->socketPath = nullptr;
    }
    UnwatchProgressPipe(context);
    fclose(p->progressPipe);
    p->progressPipe = nullptr;
    CloseExitPipe(p);
}

// One look: a viewer whose progress pipe has ended is forgotten, and a
// forgotten one reaped. True while another look may find more.
bool LookOnce(TCTPrivate* context)
{
    TCTPersistData* p = gPersistData;
    if (!p)
        return false;
    if (p->progressPipe && !DrainProgressPipe(p->progressPipe))
        ForgetViewer(p, context);
    bool reaped = ReapLostViewer(p);
    return !reaped || p->progressPipe;  // a viewer still recorded may be on its way out
}

// The progress pipe has lines or has ended: the lines go to standard error
// as at every check; at its end the viewer is forgotten and reaped.
void ProgressInputProc(XtPointer clientData, int*, XtInputId*)
{
    TCTPrivate* context = static_cast<TCTPrivate*>(clientData);
    TCTPersistData* p = gPersistData;
    if (!p || !p->progressPipe)
        UnwatchProgressPipe(context);
    else if (!DrainProgressPipe(p->progressPipe))
        ForgetViewer(p, context);
}

void LookForGoneViewer(XtPointer clientData, XtIntervalId*)
{
    TCTPrivate* context = static_cast<TCTPrivate*>(clientData);
    context->reapTimer = 0;
    bool again = LookOnce(context) && --context->reapLooksLeft > 0;
    if (again && !context->reapTimer)  // a forgotten viewer may have scheduled it already
        context->reapTimer = XtAppAddTimeOut(context->appContext, kLookIntervalMs, LookForGoneViewer, context);
}

// Reads the start lines; 0 when a '2' line ended it, else 0x400F0003.
int32_t ReadStartLines(TCTPersistData* p)
{
    char line[kProgressLineSize];
    for (;;) {
        UnixDebugWriteToFile("LaunchTavolin : Waiting to read data on progesspipe");
        char* got;
        do {
            errno = 0;
            clearerr(p->progressPipe);
            got = fgets(line, sizeof line, p->progressPipe);
        } while (!got && errno == EINTR && !feof(p->progressPipe));
        if (!got)
            return kViewerNotStarted;
        switch (line[0]) {
        case '1':
            if (strncmp(line, kAddressPrefix, kAddressPrefixLength) == 0) {
                char* address = line + kAddressPrefixLength;
                size_t length = strlen(address);
                if (length > 0 && address[length - 1] == '\n')
                    address[length - 1] = '\0';
                if (p->socketAddr)
                    XtFree(p->socketAddr);
                p->socketAddr = XtNewString(address);
                UnixDebugWriteToFile("LaunchTavolin : Received socketAddr as %s", p->socketAddr);
                break;
            }
            fputs(line, stderr);
            break;
        case '3':
            fputs(line, stderr);
            break;
        case '2':
            return 0;
        case '5':
            return kViewerNotStarted;
        default:
            fputs(line, stderr);
            return kViewerNotStarted;
        }
    }
}

}  // namespace

void TCTViewerLinkLost(TCTPrivate* context)
{
    if (context && !context->terminated && gPersistData)
        ScheduleLooks(context);
}

void TCTStopViewerLooks(TCTPrivate* context)
{
    UnwatchProgressPipe(context);
    if (context->reapTimer)
        XtRemoveTimeOut(context->reapTimer);
    context->reapTimer = 0;
    if (gPersistData)
        ReapLostViewer(gPersistData);  // a last chance; a later load tries again
}

int32_t LaunchTavolin(TCTPrivate* context)
{
    TCTPersistData* p = gPersistData;
    if (!p)
        return kViewerNotStarted;
    if (!ReapLostViewer(p))
        ScheduleLooks(context);
    if (p->progressPipe) {
        if (DrainProgressPipe(p->progressPipe)) {
            context->socketPath = p->socketAddr;
            WatchProgressPipe(context);
            UnixDebugWriteToFile("LaunchTavolin : Tavolin is already running");
            return 0;
        }
        ForgetViewer(p, context);
    }
    UnixDebugWriteToFile("LaunchTavolin : Calling LaunchTavolinInternal");
    int err = 0;
    p->progressPipe = LaunchTavolinInternal(context, &p->viewerPid, &err);
    UnixDebugWriteToFile("LaunchTavolin : Returned from LaunchTavolinInternal");
    if (!p->progressPipe) {
        p->viewerPid = 0;
        return err;
    }
    int32_t status = ReadStartLines(p);
    if (status == kViewerNotStarted && p->socketAddr) {
        XtFree(p->socketAddr);
        p->socketAddr = nullptr;
    }
    UnixDebugWriteToFile("LaunchTavolin : Finished reading on the progressPipe");
    if (p->socketAddr) {
        int fd = fileno(p->progressPipe);
        AddDescriptorFlags(fd, F_GETFL, F_SETFL, O_NONBLOCK);
        AddDescriptorFlags(fd, F_GETFD, F_SETFD, FD_CLOEXEC);
        context->socketPath = p->socketAddr;
        WatchProgressPipe(context);
        return 0;
    }
    context->socketPath = nullptr;
    if (status == kViewerNotStarted) {
        WatchProgressPipe(context);  // a viewer that exits now is reaped at once
        return kViewerNotStarted;
    }
    fclose(p->progressPipe);
    p->progressPipe = nullptr;
    UnixDebugWriteToFile("LaunchTavolin : Terminating tavolin");
    TerminateTavolin();
    CloseExitPipe(p);
    UnixDebugWriteToFile("LaunchTavolin : Finished termination of tavolin");
    return kNoSocketAddress;
}

void TCTShortenExecName(const char* name, char* out)
{
    const size_t kWhole = 255, kCut = 252;
    size_t length = strlen(name);
    if (length <= kWhole) {
        memcpy(out, name, length + 1);
        return;
    }
    const char* slash = strrchr(name, '/');
    size_t tail = slash ? strlen(slash) : 0;
    if (slash && tail <= kCut) {
        size_t head = kCut - tail;
        memcpy(out, name, head);
        memcpy(out + head, "...", 3);
        memcpy(out + head + 3, slash, tail + 1);
    } else {
        const char* from = slash ? slash : name;
        memcpy(out, from, kCut);
        memcpy(out + kCut, "...", 4);
    }
}

int TCTCloseListedDescriptorsFrom(int lowest)
{
    // Raw calls only: this runs between fork and exec.
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    alignas(dirent64) char buffer[4096];
    ssize_t length;
    while ((length = getdents64(dir, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            int fd = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit)
                fd = fd * 10 + (*digit - '0');
            // Closing what was listed already does not disturb the listing.
            if (*digit == '\0' && digit != entry->d_name && fd >= lowest && fd != dir)
                close(fd);
        }
    }
    close(dir);
    return length < 0 ? -1 : 0;
}

void TCTCloseDescriptorsFrom(int lowest)
{
#ifdef TAVOLIN_HAVE_CLOSE_RANGE
    if (close_range(static_cast<unsigned>(lowest), ~0u, 0) == 0)
        return;
#endif
    if (TCTCloseListedDescriptorsFrom(lowest) == 0)
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = lowest; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

namespace {

void CloseAll(const int* fds, int count)
{
    for (int i = 0; i < count; ++i)
        if (fds[i] >= 0)
            close(fds[i]);
}

// In the child: progress write end onto 3, exit read end onto 4, every
// other descriptor from 5 up closed, then the program.
[[noreturn]] void RunViewer(int progressWrite, int exitRead, const char* program, char* const* argv,
                            const char* failureName)
{
    // Both ends are first moved above 4, so that neither is closed or
    // overwritten by the other's move onto its fixed number.
    int progress = fcntl(progressWrite, F_DUPFD, 5);
    int exitEnd = fcntl(exitRead, F_DUPFD, 5);
    if (progress < 0 || exitEnd < 0 || dup2(progress, 3) != 3 || dup2(exitEnd, 4) != 4)
        _exit(1);
    TCTCloseDescriptorsFrom(5);
    execvp(program, argv);
    char line[320];
    int length = snprintf(line, sizeof line, "500 Cannot exec %s, errno=%d.\n", failureName, errno);
    if (length > 0) {
        size_t count = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
        ssize_t written = write(3, line, count);
        (void)written;
    }
    _exit(1);
}

}  // namespace

FILE* LaunchTavolinInternal(TCTPrivate* context, pid_t* pidOut, int* errOut)
{
    UnixDebugWriteToFile("LaunchTavolinInternal : Setting parameters for fork and exec of Tavolin");
    const char* program = context->execFileName ? context->execFileName : kDefaultProgram;
    const char* slash = strrchr(program, '/');
    const char* argv0 = slash ? slash : program;
    char* displayName = DisplayString(XtDisplay(context->appShell));
    char* argv[] = {const_cast<char*>(argv0), const_cast<char*>("--display"), displayName,
                    const_cast<char*>("-progressPipe"), const_cast<char*>("3"),
                    const_cast<char*>("-exitPipe"), const_cast<char*>("4"), nullptr};
    char failureName[256];
    TCTShortenExecName(program, failureName);

    // Close-on-exec from the start, so that no program the browser starts
    // meanwhile holds them; the child's copies on 3 and 4 are inheritable.
    int progressPipe[2] = {-1, -1};
    int exitPipe[2] = {-1, -1};
    if (pipe2(progressPipe, O_CLOEXEC) != 0) {
        *errOut = errno;
        return nullptr;
    }
    if (pipe2(exitPipe, O_CLOEXEC) != 0) {
        *errOut = errno;
        CloseAll(progressPipe, 2);
        return nullptr;
    }
    struct sigaction ignore, previous;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &previous);
    pid_t pid = fork();
    if (pid == 0)
        RunViewer(progressPipe[1], exitPipe[0], program, argv, failureName);
    int forkErrno = errno;
    sigaction(SIGCHLD, &previous, nullptr);
    if (pid < 0) {
        *errOut = forkErrno;
        CloseAll(progressPipe, 2);
        CloseAll(exitPipe, 2);
        return nullptr;
    }
    // The exit pipe's write end stays open until the viewer is forgotten (or
    // the process ends): the viewer sees end of file on it then.
    close(progressPipe[1]);
    close(exitPipe[0]);
    if (gPersistData) {
        CloseExitPipe(gPersistData);
        gPersistData->exitPipe = exitPipe[1];
    }
    *pidOut = pid;
    FILE* stream = fdopen(progressPipe[0], "r");
    if (!stream) {
        *errOut = errno;
        close(progressPipe[0]);
    }
    return stream;
}

void CatchSigAlrm(int) {}

void TerminateTavolin()
{
    pid_t pid = gPersistData ? gPersistData->viewerPid : 0;
    if (pid == 0)
        return;
    kill(pid, SIGTERM);
    struct sigaction catcher, previous;
    memset(&catcher, 0, sizeof catcher);
    catcher.sa_handler = CatchSigAlrm;
    sigemptyset(&catcher.sa_mask);
    sigaction(SIGALRM, &catcher, &previous);
    unsigned left = alarm(5);
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        kill(pid, SIGKILL);
    alarm(left);
    sigaction(SIGALRM, &previous, nullptr);
}
