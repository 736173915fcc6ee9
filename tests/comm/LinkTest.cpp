// The link against the stand-in viewer: launch, persist record, connections,
// messages both ways and the nested wait.
#include "LinkFixture.h"

#include "TC.h"
#include "TCTLaunchUnix.h"
#include "TCTUnix.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Init's status when the viewer reports failure, sends garbage, closes the progress pipe early or
// cannot be executed. The context survives, so a later TCOpen can try again.
const int32_t kNotStarted = 0x400F0003;
// Init's status when the viewer says it is ready but has named no socket address. Here the context
// is released and ctx_ stays null.
const int32_t kNoAddress = 0x400F0004;

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Words are laid out in the host's byte order, which the expected strings take to be
// little-endian: 7 becomes 07000000 in hex.
std::string Words(std::initializer_list<uint32_t> words)
{
    std::string bytes;
    for (uint32_t w : words)
        bytes.append(reinterpret_cast<const char*>(&w), 4);
    return bytes;
}

std::string FrameHex(uint32_t kind, const std::string& payload, uint32_t extra = 0)
{
    // A frame is three words, namely kind, payload length and an extra value, followed by the
    // payload. With an empty payload that makes 12 bytes, or 24 hex digits.
    return Hex(Words({kind, static_cast<uint32_t>(payload.size()), extra}) + payload);
}

// A one-part message with an empty part, as the viewer would send it.
std::string EmptyPartMessage(const char* type, uint32_t capacity = 0)
{
    // Seven words make 28 bytes, the value stored in the fourth word: 20 bytes of message header,
    // then 8 for the type and zero length of the single part.
    return Words({0, 0, 1, 28, capacity, TCFourCC(type), 0});
}

bool ProcessGone(pid_t pid)
{
    // True only if the child was reaped earlier. A running child gives 0, and an exited one is
    // reaped by this very call, which returns its pid; both count as not gone.
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int CountLines(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// ---- start and the test connection -------------------------------------------

TEST_F(LinkTest, InitStartsTheViewerWithItsCommandLine)
{
    ASSERT_EQ(0, Init());
    ASSERT_NE(nullptr, ctx_);
    ASSERT_NE(nullptr, ctx_->tctContext);
    viewer_.WaitLog("start --display " + std::string(DisplayString(display_)) + " -progressPipe 3 -exitPipe 4");
    viewer_.WaitLog("accept 1");
    viewer_.WaitLog("eof 1");  // the test connection, closed without a frame

    std::string cmdline = ReadFile("/proc/" + std::to_string(ViewerPid()) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the text before the first one is
    // argv[0]. It is a fixed name, not the path that was executed.
    EXPECT_EQ("/tavoshow", cmdline.substr(0, cmdline.find('\0')));

    ASSERT_NE(nullptr, gPersistData->socketAddr);
    // Compares pointers, not text: the context shares the record's string, so the record must not
    // free it while the context still uses it.
    EXPECT_EQ(gPersistData->socketAddr, ctx_->tctContext->socketPath);
    int fd = fileno(gPersistData->progressPipe);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(gPersistData, GetPersistData(display_));
}

TEST_F(LinkTest, InitWithoutAShellMakesNoContext)
{
    plat_.appShell = nullptr;
    EXPECT_EQ(1, TCInit(nullptr, nullptr, &plat_, &ctx_, testalloc::Alloc, testalloc::Free));
    EXPECT_EQ(nullptr, ctx_);
    EXPECT_EQ(1, TCInit(nullptr, nullptr, nullptr, &ctx_, testalloc::Alloc, testalloc::Free));
    testalloc::gGrantsLeft = 0;
    // The shell is still null here, so getting this status instead of 1 shows that memory is
    // requested before the shell is checked.
    EXPECT_EQ(0x40000002, TCInit(nullptr, nullptr, &plat_, &ctx_, testalloc::Alloc, testalloc::Free));
    EXPECT_EQ(nullptr, ctx_);
}

TEST_F(LinkTest, TraceLinesOfAStart)
{
    char path[] = "/tmp/tavotraceXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    gDbgFileHandle = fdopen(fd, "a");
    setenv("TAVODEBUG", "1", 1);
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    unsetenv("TAVODEBUG");
    // Closing flushes the buffered lines before the file is read back. The handle is then set to
    // null so that nothing traced later, TearDown included, writes to a closed stream.
    fclose(gDbgFileHandle);
    gDbgFileHandle = nullptr;
    std::string trace = ReadFile(path);
    unlink(path);
    const std::string expected[] = {
        "TCInit : Initialized",
        "TCTInit : Initialized",
        "LaunchTavolin : Calling LaunchTavolinInternal",
        "LaunchTavolinInternal : Setting parameters for fork and exec of Tavolin",
        "LaunchTavolin : Returned from LaunchTavolinInternal",
        "LaunchTavolin : Waiting to read data on progesspipe",
        "LaunchTavolin : Received socketAddr as " + std::string(gPersistData->socketAddr),
        "LaunchTavolin : Finished reading on the progressPipe",
        "TCTInit : Finished",
        "TCInit : Creating a dummy connection to check validity",
        "TCT_Open : Launch tavolin if required",
        "LaunchTavolin : Tavolin is already running",
        "TCT_Open : Tavolin launched successfully",
        "TCT_Open : Trying to connect to tavolin",
        "TCTSocketConnect : Successfully created and connected on socket ",
        "TCT_Open : Finished trying to connect to tavolin",
        "TCInit : Dummy connection was correct. Closing it.",
        "TCT_Close : Closing connection.",
        "internal_TCT_Close : Initialized for 0x",
        "internal_TCT_Close : Finished",
        "TCInit : Finished",
        "TCOpen : Initialized",
        "TCOpen : Calling TCT_Open",
        "TCOpen : Finished with TCT_Open",
        "TCOpen : Finished",
    };
    // Each expected text must begin a line and come after the one before it; the rest of the line
    // is free, as with the address after "Initialized for 0x".
    size_t at = 0;
    for (const std::string& line : expected) {
        // The search steps back by one so that the newline ending the previous line can start the
        // next match. The first text has 20 characters and matches at 0, so at becomes 21 and the
        // search resumes at 20, where that newline stands.
        size_t found = trace.find("\n" + line, at == 0 ? 0 : at - 1);
        if (at == 0 && trace.compare(0, line.size(), line) == 0)
            found = 0;
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << trace;
        at = found + line.size() + 1;
    }
}

// ---- messages both ways ------------------------------------------------------

TEST_F(LinkTest, MessagesTravelBothWays)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    // The viewer numbers its connections from 1, and TCInit's test connection took that number, so
    // the first one opened by a test is 2.
    viewer_.WaitLog("accept 2");

    _t_TCMessage* msg = nullptr;
    ASSERT_EQ(0, TCNewMessage(&msg, ep_[0].conn, TCFourCC("CLSG"), 0, nullptr, 0));
    EXPECT_EQ(28u, msg->size);
    EXPECT_EQ(0, TCSend(msg, 0));
    viewer_.WaitLog("recv 2 data 0 CLSG:");

    uint32_t seven = 7;
    _t_TCPartDesc parts[] = {{TCFourCC("DATA"), 0, 0, "hello", 5}, {TCFourCC("WORD"), 0, 0, &seven, 4}};
    ASSERT_EQ(0, TCNewMultiPartMessage(&msg, ep_[0].conn, parts, 2));
    EXPECT_EQ(0, TCSend(msg, 0));
    viewer_.WaitLog("recv 2 data 0 DATA:68656c6c6f WORD:07000000");

    EXPECT_EQ("ok", viewer_.Command("send 2 NOTE:s:hi"));
    EXPECT_TRUE(PumpUntil([&] { return !ep_[0].messages.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"NOTE"}, ep_[0].messages);

    // The answer comes from OnRecvSend on this thread, so the loop has to be pumped while the
    // command waits. The 32 bytes are 20 of message header, 8 of part header and the 4-byte value.
    EXPECT_EQ("ok 32 ANSR:2a000000", viewer_.Command("request 2 40 ASKQ:", StandinViewer::kTimeoutMs, Pump()));
    EXPECT_EQ(std::vector<std::string>{"ASKQ"}, ep_[0].requests);

    // The command is sent and its answer read separately, without pumping; the plug-in handles the
    // sync frame, and sends its own frame back, during the pumped wait for the log line.
    ASSERT_TRUE(viewer_.SendCommand("raw 2 " + FrameHex(kTCTKindSync, "")));
    viewer_.ReadAnswer();
    viewer_.WaitLog("recv 2 other:5 0", StandinViewer::kTimeoutMs, Pump());
}

TEST_F(LinkTest, RequestGetsItsReply)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    EXPECT_EQ("ok", viewer_.Command("reply QURY VALU:u32:5 TEXT:s:abc"));
    _t_TCMessage* msg = nullptr;
    ASSERT_EQ(0, TCNewMessage(&msg, ep_[0].conn, TCFourCC("QURY"), 0, nullptr, 0));
    // The reply replaces the request in msg. An allowance of 4 gives a buffer of 76 bytes, the
    // figure the viewer logs with the request.
    ASSERT_EQ(0, TCSendRecv(&msg, 4));
    viewer_.WaitLog("recv 2 sendrecv 76 QURY:");
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(76u, msg->capacity);
    EXPECT_EQ(2u, msg->partCount);
    // The message stores the context and connection as 32-bit words, so just the low half of a
    // 64-bit pointer can be compared.
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx_)), msg->ctx);
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ep_[0].conn)), msg->conn);
    uint32_t five = 0;
    EXPECT_EQ(1, __TCCopyType(TCFourCC("VALU"), msg, &five, 4));
    EXPECT_EQ(5u, five);
    void* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(1, TCExtractType(TCFourCC("TEXT"), msg, &text, &length));
    // The length counts the terminating NUL: three letters and one zero byte.
    EXPECT_EQ(4u, length);
    EXPECT_STREQ("abc", static_cast<char*>(text));

    // The reply is a fixed-capacity message: not to be sent on, filled in place.
    EXPECT_EQ(-1, TCSend(msg, 0));
    _t_TCMessage* same = msg;
    uint32_t size = msg->size;
    // Appends until the buffer refuses. The reply takes 20 + 12 + 12 = 44 bytes and each MORE part
    // 12, so two fit, reaching 68, while a third would need 80 of the 76. The pointer must not
    // change, as the block may not be reallocated.
    while (_TCAppendMessage(&msg, TCFourCC("MORE"), 0, &five, 4) == 0)
        EXPECT_EQ(same, msg);
    EXPECT_LE(msg->size, 76u);
    EXPECT_GT(msg->size, size);
    TCFreeMessage(msg);
}

TEST_F(LinkTest, ReplyBufferFollowsTheAllowance)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    // The capacity is 68 plus twice the allowance: 4 gives 76, 76 gives 220 and 128 gives 324.
    for (auto [allowance, capacity] : {std::pair<uint32_t, uint32_t>{0, 68}, {4, 76}, {76, 220}, {128, 324}}) {
        _t_TCMessage* msg = nullptr;
        ASSERT_EQ(0, TCNewMessage(&msg, ep_[0].conn, TCFourCC("SIZE"), 0, nullptr, 0));
        ASSERT_EQ(0, TCSendRecv(&msg, allowance));
        viewer_.WaitLog("recv 2 sendrecv " + std::to_string(capacity) + " SIZE:");
        ASSERT_NE(nullptr, msg);  // the viewer's empty answer
        EXPECT_EQ(0u, msg->partCount);
        EXPECT_EQ(capacity, msg->capacity);
        TCFreeMessage(msg);
    }
}

TEST_F(LinkTest, MalformedMessagesAreRefused)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    // A one-way message whose size word disagrees with the frame, and a
    // request shorter than a message header, each followed in the same
    // write by a good frame.
    std::string bad = Words({0, 0, 0, 24, 0});
    // The first payload is 20 bytes long but its size word says 24; the short request carries 8
    // bytes where a header needs 20. Joining all four frames in one write shows that a refused
    // frame is skipped by exactly its own length, or GOOD and AFTR would be lost.
    std::string raw = FrameHex(kTCTKindData, bad) + FrameHex(kTCTKindData, EmptyPartMessage("GOOD")) +
                      FrameHex(kTCTKindSendRecv, Words({0, 0}), 40) +
                      FrameHex(kTCTKindData, EmptyPartMessage("AFTR"));
    EXPECT_EQ("ok", viewer_.Command("raw 2 " + raw));
    EXPECT_TRUE(PumpUntil([&] { return ep_[0].messages.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"GOOD", "AFTR"}), ep_[0].messages);
    EXPECT_TRUE(ep_[0].requests.empty());
    // Only a real request is answered.
    EXPECT_EQ("ok 32 ANSR:2a000000", viewer_.Command("request 2 40 ASKQ:", StandinViewer::kTimeoutMs, Pump()));
    // The log then holds a single reply, so the short request was dropped without an answer.
    EXPECT_EQ(1, CountLines(viewer_.LogLines(), "recv 2 reply"));
}

// ---- the nested wait ----------------------------------------------------------

int gTimerRuns = 0;
// Both counters are file-wide because Xt calls plain functions; a test using them must reset them
// first.
int gPropertyEvents = 0;
void OnTimer(XtPointer, XtIntervalId*)
{
    ++gTimerRuns;
}
void OnProperty(Widget, XtPointer, XEvent* event, Boolean*)
{
    gPropertyEvents += event->type == PropertyNotify;
}

TEST_F(LinkTest, WaitServesTheViewerAndHoldsTheBrowserBack)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    // With this rule the viewer does not answer WAIT by itself, which leaves the moment of the
    // reply to the thread below.
    EXPECT_EQ("ok", viewer_.Command("reply WAIT !none"));

    XtRealizeWidget(shell_);
    XtAddEventHandler(shell_, PropertyChangeMask, False, OnProperty, nullptr);
    XSync(display_, False);
    // Without this drain, events from realizing the shell could be counted as held back or
    // delivered during the wait.
    PumpOnce();  // the events of the realization itself
    gTimerRuns = gPropertyEvents = 0;
    // A timer of 0 ms is due at once, and the property change below, followed by XSync, puts an
    // event in the queue. Both are ready before the wait begins, so an ordinary event loop would
    // dispatch them.
    XtAppAddTimeOut(app_, 0, OnTimer, nullptr);
    Atom atom = XInternAtom(display_, "TAVOLIN_TEST", False);
    XChangeProperty(display_, XtWindow(shell_), atom, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("x"), 1);
    XSync(display_, False);
    int heldBack = 0, callbacks = 0;
    ep_[0].onCallback = [&] {
        ++callbacks;
        // Adds 1 for a callback that runs while neither the timer nor the property event has been
        // delivered. Two callbacks are expected, so the sum must be 2.
        heldBack += gTimerRuns == 0 && gPropertyEvents == 0;
    };

    // While the plug-in waits, the viewer sends a message and a request of
    // its own, then answers.
    std::string viewerRequest;
    // A second thread has to play the viewer's part, because the main thread stays inside
    // TCSendRecv. It passes no pump: the nested wait itself must run the callbacks that answer its
    // request.
    std::thread viewer([&] {
        viewer_.WaitLog("recv 2 sendrecv 76 WAIT:");
        EXPECT_EQ("ok", viewer_.Command("send 2 NOTE:"));
        viewerRequest = viewer_.Command("request 2 40 ASKQ:");
        // The reply is padded to the full capacity of 76 bytes, so 48 zero bytes follow the 28 of
        // the message.
        std::string answer = EmptyPartMessage("DONE", 76) + std::string(76 - 28, '\0');
        EXPECT_EQ("ok", viewer_.Command("raw 2 " + FrameHex(kTCTKindReply, answer)));
    });
    _t_TCMessage* msg = nullptr;
    ASSERT_EQ(0, TCNewMessage(&msg, ep_[0].conn, TCFourCC("WAIT"), 0, nullptr, 0));
    EXPECT_EQ(0, TCSendRecv(&msg, 4));
    // Joining first makes viewerRequest and the results of the thread's checks complete before
    // they are read.
    viewer.join();

    ASSERT_NE(nullptr, msg);
    uint32_t type = 0;
    EXPECT_EQ(1, TCExtractPart(1, msg, &type, nullptr, nullptr));
    EXPECT_EQ(TCFourCC("DONE"), type);
    TCFreeMessage(msg);
    EXPECT_EQ(std::vector<std::string>{"NOTE"}, ep_[0].messages);
    EXPECT_EQ(std::vector<std::string>{"ASKQ"}, ep_[0].requests);
    EXPECT_EQ("ok 32 ANSR:2a000000", viewerRequest);
    EXPECT_EQ(2, callbacks);
    EXPECT_EQ(2, heldBack);
    EXPECT_EQ(0, gTimerRuns);
    EXPECT_EQ(0, gPropertyEvents);

    // The timer and the event were postponed, not lost: the ordinary loop delivers them once the
    // wait is over.
    EXPECT_TRUE(PumpUntil([] { return gTimerRuns > 0 && gPropertyEvents > 0; }));
}

TEST_F(LinkTest, ConnectionLostDuringAWaitEndsIt)
{
    struct Case {
        const char* what;
        const char* script;  // reply rule for "WAIT"
        bool crash;          // the viewer dies while the plug-in waits
    } cases[] = {{"viewer closes the connection", "reply WAIT !close", false},
                 {"viewer crashes", "reply WAIT !none", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The context is null at the first case, so a viewer is started there. Closing a
        // connection leaves context and viewer in place, and the crash case goes on with them.
        if (ctx_ == nullptr) {
            viewer_.Disconnect();
            ASSERT_EQ(0, Init());
        }
        // A fresh Endpoint drops the loss recorded by the previous case, which would otherwise
        // make closedReasons hold two entries.
        ep_[0] = Endpoint();
        ASSERT_EQ(0, Open(ep_[0]));
        EXPECT_EQ("ok", viewer_.Command(c.script));
        std::thread killer;
        if (c.crash) {
            killer = std::thread([&] {
                viewer_.WaitLog("recv 2 sendrecv 76 WAIT:");
                viewer_.Command("die");
            });
        }
        _t_TCMessage* msg = nullptr;
        ASSERT_EQ(0, TCNewMessage(&msg, ep_[0].conn, TCFourCC("WAIT"), 0, nullptr, 0));
        // A lost connection still gives status 0. The caller can tell only from msg, which comes
        // back null, and by then OnClosed has already run.
        EXPECT_EQ(0, TCSendRecv(&msg, 4));
        if (killer.joinable())
            killer.join();
        EXPECT_EQ(nullptr, msg);
        EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, ep_[0].closedReasons);
        EXPECT_EQ(nullptr, ep_[0].conn);
        if (c.crash) {
            // Another process's `die` leaves the control socket behind.
            TCTerm(ctx_);
            ctx_ = nullptr;
            StopViewers();
            unlink(viewer_.ControlPath().c_str());
        }
    }
}

TEST_F(LinkTest, ReplyFollowedByTheEndOfTheConnectionIsReturned)
{
    // A socket of the test's own plays the viewer, so that its answer and
    // the end of its stream are both waiting when the plug-in's wait reads.
    const std::string path = viewer_.Dir() + "/peer";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // TCInit's test connection and the one from Open both connect before the test accepts either,
    // so the backlog has to hold them.
    ASSERT_EQ(0, listen(listener, 5));
    viewer_.SetProgressScript("110 SocketAddr=" + path + "\n200 ready\n");
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    close(accept(listener, nullptr, nullptr));  // the test connection of TCInit
    // Connections are accepted in the order they were made, so the second is the one behind
    // ep_[0].
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    close(listener);

    std::string answer = EmptyPartMessage("DONE", 76) + std::string(76 - 28, '\0');
    std::string frame = Words({kTCTKindReply, static_cast<uint32_t>(answer.size()), 0}) + answer;
    // The answer is written before the request exists. It waits in the socket, so the plug-in's
    // first read can meet the whole reply and the end of the stream together.
    ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(peer, frame.data(), frame.size()));
    // Only the sending side is shut down. Closing the socket outright would make the plug-in's own
    // write of the request fail before it ever waited.
    shutdown(peer, SHUT_WR);
    _t_TCMessage* msg = nullptr;
    ASSERT_EQ(0, TCNewMessage(&msg, ep_[0].conn, TCFourCC("WAIT"), 0, nullptr, 0));
    EXPECT_EQ(0, TCSendRecv(&msg, 4));
    ASSERT_NE(nullptr, msg) << "the whole reply was dropped";
    uint32_t type = 0;
    EXPECT_EQ(1, TCExtractPart(1, msg, &type, nullptr, nullptr));
    EXPECT_EQ(TCFourCC("DONE"), type);
    EXPECT_EQ(-1, TCSend(msg, 0));
    TCFreeMessage(msg);
    // The loss was handled as well.
    EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, ep_[0].closedReasons);
    EXPECT_EQ(nullptr, ep_[0].conn);
    close(peer);
}

TEST_F(LinkTest, ConnectionLostWhileIdle)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    ASSERT_EQ(0, Open(ep_[1]));
    // Number 2 is ep_[0], after the test connection of TCInit; ep_[1] is 3, the number used for
    // the request below.
    EXPECT_EQ("ok", viewer_.Command("close 2"));
    EXPECT_TRUE(PumpUntil([&] { return !ep_[0].closedReasons.empty(); }));
    EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, ep_[0].closedReasons);
    EXPECT_EQ(nullptr, ep_[0].conn);
    // The other connection goes on.
    EXPECT_EQ("ok 32 ANSR:2a000000", viewer_.Command("request 3 40 ASKQ:", StandinViewer::kTimeoutMs, Pump()));
    EXPECT_TRUE(ep_[1].closedReasons.empty());
}

TEST_F(LinkTest, QueuedMessagesReachAViewerThatStoppedReading)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    EXPECT_EQ("ok", viewer_.Command("pause 2"));
    // At over 16 KB a message, a viewer that has stopped reading lets the socket buffer fill after
    // a modest number of sends.
    const std::string fill(16384, 'f');
    _t_TCTConnection* tct = ep_[0].conn->tctConn;
    uint32_t count = 0;
    auto sendOne = [&] {
        _t_TCPartDesc parts[] = {{TCFourCC("SEQ "), 0, 0, &count, 4},
                                 {TCFourCC("FILL"), 0, 0, fill.data(), static_cast<uint32_t>(fill.size())}};
        _t_TCMessage* msg = nullptr;
        ASSERT_EQ(0, TCNewMultiPartMessage(&msg, ep_[0].conn, parts, 2));
        ASSERT_EQ(0, TCSend(msg, 0));
        ++count;
    };
    // Sends until the socket takes no more and the link starts to queue. The limit of 10000 ends
    // the loop if queueing never begins.
    while (tct->flushCount == 0 && count < 10000)
        sendOne();
    // These are sent while older data is still queued, so they must line up behind it and not
    // overtake it.
    for (int i = 0; i < 5; ++i)
        sendOne();
    // The write watch exists only while something is queued. Left on with an empty queue, it would
    // keep waking the loop, since an idle socket is nearly always writable.
    EXPECT_EQ(1, tct->writeInputSet);
    EXPECT_EQ("ok", viewer_.Command("resume 2"));
    EXPECT_TRUE(PumpUntil([&] { return tct->flushCount == 0; }));
    EXPECT_EQ(0, tct->writeInputSet);
    EXPECT_EQ(nullptr, tct->flushBuffer);

    auto isLast = [&](const std::string& line) {
        // The prefix is 19 characters long, with the space in the type logged as an underscore.
        // The next 8 hex digits are the sequence number, and the last one sent is count - 1
        // because count is raised after each send.
        return line.compare(0, 19, "recv 2 data 0 SEQ_:") == 0 &&
               line.compare(19, 8, Hex(Words({count - 1}))) == 0;
    };
    viewer_.WaitLogLine(isLast, "the last message");
    uint32_t expected = 0;
    // The numbers must run 0, 1, 2 without a gap or repeat, and each filler must arrive whole, so
    // a queue that lost, doubled or reordered bytes fails here. After 8 digits the rest of the
    // line starts at 19 + 8 = 27.
    for (const std::string& line : viewer_.LogLines()) {
        if (line.compare(0, 19, "recv 2 data 0 SEQ_:") != 0)
            continue;
        ASSERT_EQ(Hex(Words({expected})), line.substr(19, 8));
        ASSERT_EQ(" FILL:" + Hex(fill), line.substr(27));
        ++expected;
    }
    EXPECT_EQ(count, expected);
    EXPECT_EQ(0, CountLines(viewer_.LogLines(), "bad"));
}

// ---- launch lines ---------------------------------------------------------------

TEST_F(LinkTest, ProgressLines)
{
    struct Case {
        const char* what;
        const char* script;
        int32_t status;
        const char* copied;     // must appear on standard error
        const char* notCopied;  // must not
    } cases[] = {
        {"information, address, ready", "1 hello\n@addr\n200 ready\n", 0, "1 hello", "SocketAddr"},
        {"three-line information", "3 note\n@addr\n200 ready\n", 0, "3 note", "200 ready"},
        {"failure line", "@addr\n500 broken\n", kNotStarted, nullptr, "500 broken"},
        {"garbage", "@addr\ngarbage\n", kNotStarted, "garbage", nullptr},
        {"pipe closed", "@addr\n@close\n", kNotStarted, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script applies to the next viewer started, so each case ends with StopViewers;
        // otherwise Init would find the previous start in the persist record.
        viewer_.SetProgressScript(c.script);
        testing::internal::CaptureStderr();
        int32_t status = Init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, status);
        if (c.copied) {
            EXPECT_NE(std::string::npos, err.find(c.copied)) << err;
        }
        if (c.notCopied) {
            EXPECT_EQ(std::string::npos, err.find(c.notCopied)) << err;
        }
        if (status == 0) {
            EXPECT_NE(nullptr, gPersistData->socketAddr);
            // The address arrives as a line of text, and a newline left at its end would become
            // part of the socket path.
            EXPECT_EQ(nullptr, strchr(gPersistData->socketAddr, '\n'));
        } else {
            // The context stays, with no address known.
            ASSERT_NE(nullptr, ctx_);
            EXPECT_NE(nullptr, ctx_->tctContext);
            // Every failing script gives an address before it fails, so null here means that an
            // address already received was discarded.
            EXPECT_EQ(nullptr, gPersistData->socketAddr);
            EXPECT_EQ(nullptr, ctx_->tctContext->socketPath);
        }
        TCTerm(ctx_);
        ctx_ = nullptr;
        StopViewers();
    }
}

TEST_F(LinkTest, ReadyWithoutAddressTerminatesTheViewer)
{
    viewer_.SetProgressScript("200 ready\n");
    EXPECT_EQ(kNoAddress, Init());
    EXPECT_EQ(nullptr, ctx_);
    ASSERT_NE(0, ViewerPid());
    // There is no waiting here: the viewer must have been ended and reaped before Init returned.
    // The record still holds the old pid.
    EXPECT_TRUE(ProcessGone(ViewerPid()));  // ended by SIGTERM and reaped
    EXPECT_EQ(nullptr, gPersistData->progressPipe);
}

TEST_F(LinkTest, ViewerIgnoringTerminationIsKilled)
{
    viewer_.SetProgressScript("@ignore-term\n200 ready\n");
    EXPECT_EQ(kNoAddress, Init());
    pid_t pid = ViewerPid();
    ASSERT_NE(0, pid);
    int status = 0;
    // Succeeds only because Init killed the viewer without reaping it; had it been reaped already,
    // waitpid would return -1.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    viewerPids_.clear();
}

TEST_F(LinkTest, ProgramThatCannotStartIsTriedAgainLater)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(kNotStarted, Init("/nonexistent-tavolin-dir/tavoshow"));
    std::string err = testing::internal::GetCapturedStderr();
    // The child shares standard error with the test, so a message from the failed exec would show
    // up in the captured text.
    EXPECT_EQ(std::string::npos, err.find("Cannot exec")) << err;
    ASSERT_NE(nullptr, ctx_);
    pid_t failed = ViewerPid();
    ASSERT_NE(0, failed);
    // The failed child must have exited before the next Open, since a start whose process still
    // runs is kept and not repeated.
    AwaitExit(failed);

    // The next connection reaps the failed child and launches again.
    ctx_->tctContext->execFileName = const_cast<char*>(kStandinViewerPath);
    ASSERT_EQ(0, Open(ep_[0]));
    EXPECT_NE(failed, ViewerPid());
    EXPECT_TRUE(ProcessGone(failed));
    // TCOpen launches without a test connection of its own, so the first connection this viewer
    // sees is ep_[0].
    viewer_.WaitLog("accept 1");
}

TEST_F(LinkTest, FailedStartIsKeptUntilTheViewerExits)
{
    viewer_.SetProgressScript("@addr\n500 broken\n");
    ASSERT_EQ(kNotStarted, Init());
    pid_t first = ViewerPid();
    // Still running, with no address: the connect fails.
    EXPECT_EQ(1, Open(ep_[0]));
    // The same pid shows that a failed start is not repeated while its process lives, which keeps
    // each new connection from adding another viewer.
    EXPECT_EQ(first, ViewerPid());

    // Removes the failing script from the environment, so that the next viewer starts normally.
    unsetenv("TAVOSTANDIN_PROGRESS");
    kill(first, SIGTERM);
    AwaitExit(first);
    ASSERT_EQ(0, Open(ep_[0]));
    EXPECT_NE(first, ViewerPid());
    EXPECT_TRUE(ProcessGone(first));
}

TEST_F(LinkTest, FailedStartLeavesNoLookOnTheContextItFrees)
{
    // A first viewer whose progress pipe ends during its start while it runs
    // on: its start is kept as failed.
    viewer_.SetProgressScript("@addr\n@close\n");
    ASSERT_EQ(kNotStarted, Init());
    const pid_t first = ViewerPid();
    TCTerm(ctx_);
    ctx_ = nullptr;

    // The next load forgets it before it has exited, and its own viewer
    // then gives no address: the new context is released.
    viewer_.SetProgressScript("200 ready\n");
    EXPECT_EQ(kNoAddress, Init());
    EXPECT_EQ(nullptr, ctx_);
    EXPECT_NE(first, ViewerPid());
    usleep(300 * 1000);  // past the interval of the looks
    // XtAppPending reports a timer only once it is due, hence the sleep before it. A timer still
    // registered would run in PumpOnce with the freed context as its data.
    EXPECT_EQ(0u, XtAppPending(app_) & XtIMTimer) << "a timer of the released context is due";
    PumpOnce();
}

TEST_F(LinkTest, SecondLoadFindsTheRunningViewer)
{
    ASSERT_EQ(0, Init());
    TCTPersistData* record = gPersistData;
    pid_t pid = ViewerPid();
    TCTerm(ctx_);
    ctx_ = nullptr;
    gPersistData = nullptr;  // the plug-in was unloaded and loaded again

    ASSERT_EQ(0, Init());
    // With the static pointer cleared, the record can be found only through the display's resource
    // database, so the same address proves that route works.
    EXPECT_EQ(record, gPersistData);
    EXPECT_EQ(pid, ViewerPid());
    // The viewer has been running all along, so its numbering continues and the second load's test
    // connection is 2.
    viewer_.WaitLog("eof 2");  // the second load's test connection
    EXPECT_EQ(1, CountLines(viewer_.LogLines(), "start "));
}

TEST_F(LinkTest, ViewerThatExitedIsReapedAndLaunchedAgain)
{
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Open(ep_[0]));
    pid_t first = ViewerPid();
    EXPECT_EQ("ok", viewer_.Command("exit"));
    viewer_.Disconnect();
    AwaitExit(first);

    ASSERT_EQ(0, Open(ep_[1]));
    EXPECT_NE(first, ViewerPid());
    EXPECT_TRUE(ProcessGone(first));
    // Both viewers write to the same log, so the two starts are counted together.
    EXPECT_EQ(2, CountLines(viewer_.LogLines(), "start "));
    // The new viewer counts from 1 again, and TCOpen makes no test connection, so ep_[1] is number
    // 1 there.
    EXPECT_EQ("ok 32 ANSR:2a000000", viewer_.Command("request 1 40 ASKQ:", StandinViewer::kTimeoutMs, Pump()));
    // The first connection died with its viewer, but its loss is reported only when the loop runs
    // and reads the end of the stream.
    EXPECT_TRUE(PumpUntil([&] { return !ep_[0].closedReasons.empty(); }));
}

// ---- socket addresses ---------------------------------------------------------------

class SocketPathTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        char pattern[] = "/tmp/tavosockXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The base class ends the viewers first, so none still uses the socket files. They are
        // then unlinked, as rmdir removes only an empty directory.
        LinkTest::TearDown();
        for (const std::string& name : names_)
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    // A name that makes dir/name exactly `length` bytes long.
    std::string NameFor(size_t length)
    {
        // The directory name has 19 characters, so a length of 108 gives 108 - 19 - 1 = 88
        // letters, the 1 being the slash. The length must be at least dir_.size() + 1, or the
        // unsigned subtraction wraps.
        names_.push_back(std::string(length - dir_.size() - 1, 's'));
        return names_.back();
    }
    std::string dir_;
    std::vector<std::string> names_;
};

TEST_F(SocketPathTest, PathOf108BytesConnects)
{
    std::string name = NameFor(108);
    viewer_.SetSocket(dir_, name);
    ASSERT_EQ(0, Init());
    // 108 bytes fill sun_path on Linux completely and leave no room for a terminating NUL, so the
    // path has to be copied by length and not as a C string.
    EXPECT_EQ(108u, strlen(gPersistData->socketAddr));
    ASSERT_EQ(0, Open(ep_[0]));
    viewer_.WaitLog("accept 2");
}

TEST_F(SocketPathTest, PathOf109BytesFailsWithStatus1)
{
    std::string path = dir_ + "/" + NameFor(109);
    viewer_.SetProgressScript("110 SocketAddr=" + path + "\n200 ready\n");
    // One byte more does not fit the address structure. The path must be refused, not cut short,
    // since a shortened path would name another socket.
    EXPECT_EQ(1, Init());
    EXPECT_EQ(nullptr, ctx_);
}

TEST_F(SocketPathTest, TestConnectionRefusedGivesItsErrno)
{
    // A socket file with nobody listening.
    std::string path = dir_ + "/" + NameFor(dir_.size() + 5);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // The socket was bound but never listened on, and closing it leaves its file behind. A connect
    // therefore finds the path but is refused, which differs from a path that does not exist.
    close(fd);
    viewer_.SetProgressScript("110 SocketAddr=" + path + "\n200 ready\n");
    // TCInit passes on the errno of its test connection as the status and releases the context.
    EXPECT_EQ(ECONNREFUSED, Init());
    EXPECT_EQ(nullptr, ctx_);
}

}  // namespace
