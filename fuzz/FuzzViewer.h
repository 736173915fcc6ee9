// The viewer's side for the harnesses that run the protocol client or the
// whole plug-in in one process: a listening Unix socket that the display's
// persist record names as the socket of a viewer that still runs (its
// progress pipe open and quiet), so that the link connects to the harness
// as it would to a viewer an earlier load started. Each connection is
// accepted here and spoken to in TCT frames carrying TavoComm messages.
#pragma once

#include <X11/Intrinsic.h>
#include <string>
#include <vector>

#include "FuzzSupport.h"

// The X Toolkit context, display ($DISPLAY) and application shell of a
// harness's process, made on first use; a harness fails without a display.
struct FuzzX {
    XtAppContext app;
    Display* display;
    Widget shell;
};
const FuzzX& OpenFuzzX();

class FuzzViewer {
public:
    // Makes the socket and fills the display's persist record.
    explicit FuzzViewer(Display* display);

    // The next connection the link has made, or -1 when none is pending.
    int Accept();
    // Accepts and closes the connection the link makes to test that the
    // viewer answers, as a viewer does.
    void DropTestConnection();

    const std::string& SocketPath() const { return path_; }

private:
    std::string path_;
    int listenFd_ = -1;
    int progressWrite_ = -1;  // kept open: the viewer runs
};

// A viewer connection as the harness sees it: what it sends and the frames
// the link wrote to it.
struct ViewerEnd {
    int fd = -1;
    std::string received;  // bytes not yet taken as frames
    std::vector<WireFrameRead> frames;

    // Reads what is there and takes the whole frames.
    void Read();
    bool Send(const std::string& bytes);
    void Close();
};

// Every message the link writes must be well formed, with zero padding, and
// a reply must be zero behind its message.
void CheckLinkFrame(const WireFrameRead& frame, uint32_t replyCapacity);
