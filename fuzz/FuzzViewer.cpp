/*
 * Plays the viewer's end of the link inside the harness process. Constructing a FuzzViewer binds a
 * listening socket and enters its path in the display's persist record, so it has to happen before
 * the link looks for a viewer. Descriptors from Accept go into a ViewerEnd, which collects bytes
 * into frames; CheckLinkFrame then tests one frame at a time, and a failed check ends the process.
 */
#include "FuzzViewer.h"

#include "TCTLaunchUnix.h"
#include "TCTUnix.h"

#include <X11/Shell.h>
#include <X11/Xlib.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

const FuzzX& OpenFuzzX()
{
    // The lambda runs on the first call only; later calls return the same context, display and
    // shell.
    static FuzzX x = [] {
        FuzzX made{};
        XtToolkitInitialize();
        made.app = XtCreateApplicationContext();
        // A server that many clients reach at once may refuse for a moment:
        // a few seconds of retries. Xlib makes the attempts: a refused
        // XtOpenDisplay keeps a copy of the display name for good.
        for (int attempt = 0; attempt <= 50 && !made.display; ++attempt) {
            // The first attempt goes at once; up to 50 more follow 100 ms apart, about 5 seconds
            // of waiting.
            if (attempt)
                usleep(100 * 1000);
            made.display = XOpenDisplay(nullptr);
        }
        FUZZ_CHECK(made.display, "this harness needs an X display: DISPLAY cannot be opened");
        int argc = 0;
        XtDisplayInitialize(made.app, made.display, "tavofuzz", "TavoFuzz", nullptr, 0, &argc, nullptr);
        made.shell = XtAppCreateShell("tavofuzz", "TavoFuzz", applicationShellWidgetClass, made.display, nullptr, 0);
        return made;
    }();
    return x;
}

FuzzViewer::FuzzViewer(Display* display)
{
    path_ = FuzzTempDir() + "/viewer.sock";
    // bind fails on a path that exists, such as one left by an earlier FuzzViewer of this process.
    unlink(path_.c_str());
    // Non-blocking, so that Accept returns -1 instead of hanging when no connection is pending.
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, as the copy below includes the terminating NUL.
    FUZZ_CHECK(path_.size() < sizeof address.sun_path, "socket path too long");
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    FUZZ_CHECK(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   listen(listenFd_, 64) == 0,
               std::string("cannot listen: ") + strerror(errno));

    int progress[2];
    FUZZ_CHECK(pipe2(progress, O_CLOEXEC) == 0, "pipe");
    progressWrite_ = progress[1];
    TCTPersistData* record = GetPersistData(display);
    record->progressPipe = fdopen(progress[0], "r");
    record->socketAddr = XtNewString(path_.c_str());
    record->viewerPid = 0;
    record->exitPipe = -1;
}

int FuzzViewer::Accept()
{
    return accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void FuzzViewer::DropTestConnection()
{
    int test = Accept();
    if (test >= 0)
        close(test);
}

void ViewerEnd::Read()
{
    if (fd < 0)
        return;
    received += ReadAvailable(fd);
    for (WireFrameRead& frame : TakeWireFrames(received))
        frames.push_back(std::move(frame));
}

bool ViewerEnd::Send(const std::string& bytes)
{
    return fd >= 0 && WriteAll(fd, bytes);
}

void ViewerEnd::Close()
{
    if (fd >= 0)
        close(fd);
    // Makes a second Close harmless and turns later Read and Send calls into no-ops; frames
    // already taken stay.
    fd = -1;
}

void CheckLinkFrame(const WireFrameRead& frame, uint32_t replyCapacity)
{
    const std::string& m = frame.payload;
    if (frame.kind == kTCTKindSyncReply)
        return;
    if (frame.kind == kTCTKindReply)
        FUZZ_CHECK(m.size() == replyCapacity, "a reply of " + std::to_string(m.size()) + " bytes for a capacity of " +
                                                  std::to_string(replyCapacity));
    else
        FUZZ_CHECK(frame.kind == kTCTKindData || frame.kind == kTCTKindSendRecv,
                   "the link wrote a frame of kind " + std::to_string(frame.kind));
    // Must come before the header words at 8 and 12 are read.
    FUZZ_CHECK(m.size() >= 20, "a message shorter than its header");
    const uint32_t size = ReadWordAt(m, 12);
    const uint32_t count = ReadWordAt(m, 8);
    FUZZ_CHECK(size >= 20 && size <= m.size(), "a message whose size does not fit its frame");
    // A reply frame carries its whole fixed buffer, so only there may size be smaller than the
    // payload.
    if (frame.kind != kTCTKindReply)
        FUZZ_CHECK(size == m.size(), "a message whose size is not its frame's");
    size_t at = 20;
    for (uint32_t i = 0; i < count; ++i) {
        FUZZ_CHECK(at + 8 <= size, "a part beyond the message");
        const uint32_t length = ReadWordAt(m, at + 4);
        // The 64-bit sum keeps a length near 0xFFFFFFFF from wrapping past the check.
        FUZZ_CHECK(at + 8 + uint64_t(length) <= size, "a part's data beyond the message");
        const size_t padded = (size_t(length) + 3) & ~size_t(3);
        for (size_t k = length; k < padded; ++k)
            FUZZ_CHECK(m[at + 8 + k] == 0, "padding of a part is not zero");
        at += 8 + padded;
    }
    // One part of 5 data bytes pads to 8, so at ends at 20 + 8 + 8 = 36; a message without parts
    // ends at 20.
    FUZZ_CHECK(at == size, "a message's size is not that of its parts");
    for (size_t k = size; k < m.size(); ++k)
        FUZZ_CHECK(m[k] == 0, "a reply's bytes behind its message are not zero");
}
