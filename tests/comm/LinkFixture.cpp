#include "LinkFixture.h"

#include "DisplayRetry.h"

#include "TCTLaunchUnix.h"

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xresource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

void LinkTest::SetUp()
{
    testalloc::Reset();
    ASSERT_STRNE("", kStandinViewerPath) << "the stand-in viewer is not part of this build";
    gPersistData = nullptr;  // as in a freshly loaded plug-in
    XtToolkitInitialize();
    app_ = XtCreateApplicationContext();
    display_ = OpenXtDisplay(app_, nullptr, "tavolintest", "TavolinTest");
    ASSERT_NE(nullptr, display_) << "cannot open the X display '" << (getenv("DISPLAY") ? getenv("DISPLAY") : "")
                                 << "'";
    Arg args[3];
    XtSetArg(args[0], XtNmappedWhenManaged, False);
    XtSetArg(args[1], XtNwidth, 10);
    XtSetArg(args[2], XtNheight, 10);
    shell_ = XtAppCreateShell("tavolintest", "TavolinTest", applicationShellWidgetClass, display_, args, 3);
    plat_.size = sizeof plat_;
    plat_.appShell = shell_;
    plat_.execFileName = const_cast<char*>(kStandinViewerPath);
}

// gtest runs this even when an assertion ended SetUp early, hence the null tests. Connections
// close before their context, and StopViewers must come before XtDestroyApplicationContext,
// because it edits the resource database of the display which that call closes.
void LinkTest::TearDown()
{
    for (Endpoint& endpoint : ep_) {
        if (endpoint.conn)
            TCClose(endpoint.conn);
        endpoint.conn = nullptr;
    }
    if (ctx_)
        TCTerm(ctx_);
    ctx_ = nullptr;
    StopViewers();
    if (shell_)
        XtDestroyWidget(shell_);
    if (app_)
        XtDestroyApplicationContext(app_);
    testalloc::Reset();
    EXPECT_TRUE(testalloc::Live().empty()) << "link blocks left unreleased";
}

void LinkTest::StopViewers()
{
    if (pid_t pid = ViewerPid())
        viewerPids_.push_back(pid);
    for (pid_t pid : viewerPids_) {
        // The list can name a pid twice, as Init and Open both record the current one. Once a pid
        // has been reaped, kill fails and the entry is skipped.
        if (kill(pid, SIGTERM) != 0)
            continue;
        int status;
        bool gone = false;
        // 500 looks 10 ms apart give a viewer about 5 s to act on SIGTERM. waitpid returns 0 while
        // it still runs; its pid or -1 ends the loop.
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = waitpid(pid, &status, WNOHANG) != 0;
            if (!gone)
                usleep(10000);
        }
        if (!gone) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    viewerPids_.clear();
    if (TCTPersistData* p = gPersistData) {
        if (p->progressPipe)
            fclose(p->progressPipe);
        if (p->exitPipe >= 0)
            close(p->exitPipe);
        XtFree(p->socketAddr);
        if (p->waitContext)
            XtDestroyApplicationContext(p->waitContext);
        XtFree(reinterpret_cast<char*>(p));
        gPersistData = nullptr;
        // Forget it in the display's database too, so that a later start in
        // this test makes a new one.
        if (display_) {
            XrmDatabase db = XrmGetDatabase(display_);
            // The database entry holds the record's address, so a null pointer of the same size
            // replaces the address of the block just freed.
            TCTPersistData* none = nullptr;
            XrmValue value;
            value.size = sizeof none;
            value.addr = reinterpret_cast<XPointer>(&none);
            XrmPutResource(&db, "TCTPersistData", "TCTPersistData", &value);
        }
    }
}

pid_t LinkTest::ViewerPid() const
{
    return gPersistData ? gPersistData->viewerPid : 0;
}

int32_t LinkTest::Init(const char* program)
{
    if (program)
        plat_.execFileName = const_cast<char*>(program);
    int32_t status = TCInit(nullptr, nullptr, &plat_, &ctx_, testalloc::Alloc, testalloc::Free);
    // Recorded whatever the status, since a failed start can leave a process that still has to be
    // ended.
    if (pid_t pid = ViewerPid())
        viewerPids_.push_back(pid);
    return status;
}

int32_t LinkTest::Open(Endpoint& endpoint)
{
    _t_TCCallbacks callbacks = {OnRecv, OnRecvSend, OnClosed, &endpoint};
    int32_t status = TCOpen(ctx_, &callbacks, &endpoint.conn);
    if (pid_t pid = ViewerPid())
        viewerPids_.push_back(pid);
    return status;
}

bool LinkTest::PumpUntil(const std::function<bool()>& done)
{
    // The condition is tested before the first pump, so one that already holds returns true
    // without dispatching anything.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PumpOnce();
        usleep(1000);
    }
    return true;
}

void LinkTest::PumpOnce()
{
    // XtAppProcessEvent blocks when nothing is ready, so XtAppPending is asked first. The limit of
    // 100 keeps a source that stays ready from holding up the deadline check in PumpUntil.
    for (int i = 0; i < 100 && XtAppPending(app_); ++i)
        XtAppProcessEvent(app_, XtIMAll);
}

std::string LinkTest::Name(uint32_t type)
{
    return std::string(reinterpret_cast<const char*>(&type), 4);
}

namespace {

std::string MessageName(_t_TCMessage* message)
{
    uint32_t type = 0;
    if (!TCExtractPart(1, message, &type, nullptr, nullptr))
        return "";
    return std::string(reinterpret_cast<const char*>(&type), 4);
}

}  // namespace

int32_t LinkTest::OnRecv(void* userData, _t_TCMessage* message)
{
    auto* endpoint = static_cast<Endpoint*>(userData);
    endpoint->messages.push_back(MessageName(message));
    if (endpoint->onCallback)
        endpoint->onCallback();
    return 0;
}

int32_t LinkTest::OnRecvSend(void* userData, _t_TCMessage* message, _t_TCMessage* reply)
{
    auto* endpoint = static_cast<Endpoint*>(userData);
    endpoint->requests.push_back(MessageName(message));
    if (endpoint->onCallback)
        endpoint->onCallback();
    // With the defaults, the viewer logs this part as ANSR:2a000000: 42 is 0x2a, lowest byte
    // first.
    return _TCAppendMessage(&reply, TCFourCC(endpoint->replyType.c_str()), 0, &endpoint->replyValue, 4);
}

void LinkTest::OnClosed(void* userData, uint32_t reason)
{
    auto* endpoint = static_cast<Endpoint*>(userData);
    endpoint->closedReasons.push_back(reason);
    // Clearing the pointer keeps TearDown from closing a connection that has already ended.
    endpoint->conn = nullptr;
}
