// The viewer's progress-pipe lines, read by the real launch code from a
// real child process: the lines of the start up to its end, the socket
// address, what is copied to standard error, and the lines a later check
// drains from a viewer that runs on. Lines are the pieces fgets makes of
// the bytes in a 1024-byte buffer. Needs an X display (the launch gives the
// viewer the display's name).
#include "FuzzSupport.h"
#include "FuzzViewer.h"
#include "TCTLaunchUnix.h"
#include "TCTUnix.h"

#include <X11/Intrinsic.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int32_t kNotStarted = 0x400F0003;
const int32_t kNoAddress = 0x400F0004;
const char kPrefix[] = "110 SocketAddr=";

// The pieces fgets makes of the bytes with a buffer of 1024.
std::vector<std::string> Pieces(const std::string& bytes)
{
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && end - at < 1023 && bytes[end] != '\n')
            ++end;
        if (end < bytes.size() && bytes[end] == '\n' && end - at < 1023)
            ++end;
        pieces.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return pieces;
}

std::string AsText(const std::string& piece)
{
    return piece.substr(0, strnlen(piece.data(), piece.size()));
}

struct Reference {
    bool endedByLine = false;  // by a whole line; else the pipe must end for the start to end
    int32_t status = 0;
    bool hasAddress = false;
    std::string address;
    std::string copied;        // standard error during the start
    std::string drained;       // standard error of the later check
};

Reference Expect(const std::string& bytes)
{
    Reference r;
    const std::vector<std::string> pieces = Pieces(bytes);
    size_t next = 0;
    int32_t start = kNotStarted;
    for (; next < pieces.size(); ++next) {
        const std::string& line = pieces[next];
        // A last line without its newline reaches a blocking read only when
        // the pipe ends.
        const bool whole = line.back() == '\n' || line.size() == 1023;
        const char first = line[0];
        if (first == '1' && line.compare(0, sizeof kPrefix - 1, kPrefix) == 0) {
            std::string address = AsText(line.substr(sizeof kPrefix - 1));
            if (!address.empty() && address.back() == '\n')
                address.pop_back();
            r.hasAddress = true;
            r.address = address;
        } else if (first == '1' || first == '3') {
            r.copied += AsText(line);
        } else {
            r.endedByLine = whole;
            if (first == '2')
                start = 0;
            else if (first != '5')
                r.copied += AsText(line);
            ++next;
            break;
        }
    }
    if (start == kNotStarted)
        r.hasAddress = false;
    r.status = r.hasAddress ? 0 : start == kNotStarted ? kNotStarted : kNoAddress;
    for (; next < pieces.size(); ++next)
        r.drained += AsText(pieces[next]);
    return r;
}

// Standard error goes to a memory file while the launch code runs.
class CaptureStderr {
public:
    CaptureStderr() : file_(memfd_create("stderr", 0)), saved_(dup(2))
    {
        fflush(stderr);
        dup2(file_, 2);
    }
    std::string Finish()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string text;
        char buffer[4096];
        ssize_t count;
        lseek(file_, 0, SEEK_SET);
        while ((count = read(file_, buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(count));
        close(file_);
        return text;
    }

private:
    int file_;
    int saved_;
};

struct Session {
    XtAppContext app = nullptr;
    Widget shell = nullptr;
};

Session& OpenSession()
{
    static Session session;
    if (!session.app) {
        const FuzzX& x = OpenFuzzX();
        session.app = x.app;
        session.shell = x.shell;
        setenv("TAVOFUZZ_PROGRESS", (FuzzTempDir() + "/progress").c_str(), 1);
    }
    return session;
}

std::string Quote(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
        out += (c >= 32 && c < 127) ? std::string(1, char(c)) : "\\" + std::to_string(c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Session& session = OpenSession();
    // One write of at most PIPE_BUF bytes reaches the pipe whole.
    const std::string bytes(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
    const Reference want = Expect(bytes);
    {
        FILE* out = fopen((FuzzTempDir() + "/progress").c_str(), "wb");
        FUZZ_CHECK(out, "cannot write the progress file");
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
    // A start that no line ends would wait for good on an open pipe: the
    // viewer then closes it after its lines, as one that gives up does.
    if (want.endedByLine)
        setenv("TAVOFUZZ_PROGRESS_KEEP", "1", 1);
    else
        unsetenv("TAVOFUZZ_PROGRESS_KEEP");

    const std::vector<bool> before = OpenDescriptors();
    TCTPersistData persist{};
    persist.exitPipe = -1;
    gPersistData = &persist;
    TCTPrivate context{};
    context.appContext = session.app;
    context.appShell = session.shell;
    context.execFileName = const_cast<char*>(FUZZ_PROGRESS_WRITER);
    context.listenFd = context.altListenFd = -1;

    CaptureStderr capture;
    const int32_t status = LaunchTavolin(&context);
    const std::string copied = capture.Finish();
    FUZZ_CHECK(status == want.status, "the start gave " + std::to_string(status) + ", the lines ask for " +
                                          std::to_string(want.status));
    FUZZ_CHECK(copied == want.copied, "standard error got \"" + Quote(copied) + "\", want \"" + Quote(want.copied) + "\"");
    if (want.hasAddress) {
        FUZZ_CHECK(persist.socketAddr && want.address == persist.socketAddr && context.socketPath == persist.socketAddr,
                   "the socket address is \"" + Quote(persist.socketAddr ? persist.socketAddr : "(none)") +
                       "\", want \"" + Quote(want.address) + "\"");
    } else {
        FUZZ_CHECK(!persist.socketAddr && !context.socketPath, "a socket address was kept");
    }

    // A viewer that runs on: the next check drains its further lines.
    if (want.endedByLine && status != kNoAddress) {
        CaptureStderr again;
        const int32_t second = LaunchTavolin(&context);
        const std::string drained = again.Finish();
        FUZZ_CHECK(second == 0, "the check of a running viewer gave " + std::to_string(second));
        FUZZ_CHECK(drained == want.drained, "the check drained \"" + Quote(drained) + "\", want \"" +
                                                Quote(want.drained) + "\"");
        FUZZ_CHECK(context.socketPath == persist.socketAddr, "the check changed the socket address");
    }

    // The end of the viewer: its pipes close, it exits and is reaped.
    if (persist.progressPipe)
        fclose(persist.progressPipe);
    if (persist.socketAddr)
        XtFree(persist.socketAddr);
    if (persist.exitPipe >= 0)
        close(persist.exitPipe);
    if (status != kNoAddress && persist.viewerPid > 0)
        waitpid(persist.viewerPid, nullptr, 0);
    if (persist.lostPid > 0)
        waitpid(persist.lostPid, nullptr, 0);
    TCTStopViewerLooks(&context);
    gPersistData = nullptr;
    const std::vector<bool> after = OpenDescriptors();
    for (int fd = 0; fd < 1024; ++fd)
        FUZZ_CHECK(after[fd] == before[fd], "descriptor " + std::to_string(fd) + " left open by the launch");
    return 0;
}
