// Lifetimes that the viewer and the browser can cut short in the host: a
// stream the viewer opened whose browser stream has ended; an instance that
// the browser destroys from inside a call the plug-in makes to it while it
// handles a viewer message; and the browser's loop run inside such a call,
// where the next viewer message, a destroy, a shutdown or a stream's end
// comes.
#include "HostCommandsFixture.h"

#include "Descriptors.h"
#include "HostStreams.h"

#include <algorithm>
#include <fstream>
#include <set>

namespace {

// The browser's NPN_GetURLNotify, and what runs in its place while set.
NPN_GetURLNotifyProcPtr gGetURLNotify = nullptr;
std::function<NPError(NPP, const char*, const char*, void*)> gOnGetURLNotify;

NPError GetURLNotifyHook(NPP npp, const char* url, const char* target, void* notifyData)
{
    if (gOnGetURLNotify)
        return gOnGetURLNotify(npp, url, target, notifyData);
    return gGetURLNotify(npp, url, target, notifyData);
}

class HostTeardownTest : public PluginHostTest {
protected:
    void SetUp() override
    {
        PluginHostTest::SetUp();
        if (HasFatalFailure())
            return;
        gGetURLNotify = host_->browserFuncs().geturlnotify;
        host_->browserFuncs().geturlnotify = GetURLNotifyHook;
        HookRequestRead(nullptr);
        ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
        tavohost::InstanceOptions options;
        options.mode = NP_FULL;
        instance_ = NewInstance(options);
        ASSERT_EQ(instance_->newResult(), NPERR_NO_ERROR);
        WaitLog("recv 2 data 0 OWIN:.*");
    }

    void TearDown() override
    {
        gOnGetURLNotify = nullptr;
        PluginHostTest::TearDown();
    }

    // A file of the test's own, as a file: URL.
    std::string FileURL(const std::string& name, size_t size)
    {
        const std::string path = viewer_->Dir() + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'd');
        return "file://" + path;
    }

    std::string Command(const std::string& line)
    {
        return viewer_->Command(line, StandinViewer::kTimeoutMs, Pump());
    }

    // Everything the viewer sent so far has been handled.
    void ViewerSync()
    {
        const std::string answer = Command("gsti 2");
        ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
    }

    tavohost::Streams& Streams() { return tavohost::streams(*host_); }

    // The document in place, so that the viewer's fetches are streams of their own.
    void LoadDocument()
    {
        const size_t from = viewer_->LogCount();
        ASSERT_EQ(host_->openURL(*instance_, FileURL("doc.pdf", 3000)), NPERR_NO_ERROR);
        ASSERT_TRUE(PumpUntil([&] {
            return Command("doc 2 owner:docstream").find(" complete=1 ") != std::string::npos;
        }));
        const std::string line = WaitLog("sopn 2 [0-9]+ owner=docstream .*", from);
        docId_ = line.substr(7, line.find(' ', 7) - 7);
        docStream_ = Streams().last()->id;
    }

    // A viewer command answered without serving the browser's loop, so that
    // the message it sends is handled afterwards, when the test serves it.
    void Queue(const std::string& line)
    {
        ASSERT_TRUE(viewer_->SendCommand(line));
        ASSERT_EQ(viewer_->ReadAnswer(), "ok");
    }

    // The sockets this process holds (the plug-in's link to the viewer among them).
    static std::set<std::string> Sockets()
    {
        std::set<std::string> sockets;
        for (const std::string& target : Targets(OpenDescriptors())) {
            if (target.rfind("socket:", 0) == 0)
                sockets.insert(target);
        }
        return sockets;
    }

    // Has the viewer send a status text and waits until the browser has
    // shown it: from inside a browser call, the browser's nested loop.
    void StatusInside(const std::string& text)
    {
        ASSERT_EQ(Command("prc 2 status s:" + text), "ok");
        ASSERT_TRUE(PumpUntil([&] { return Shown(text); }));
    }

    bool Shown(const std::string& text) const
    {
        for (const tavohost::StatusText& status : host_->statuses()) {
            if (status.text == text)
                return true;
        }
        return false;
    }

    // Destroys the instance, once, from wherever the test calls it.
    void DestroyInstance()
    {
        if (!instance_)
            return;
        tavohost::Instance* instance = instance_;
        instance_ = nullptr;
        destroyResult_ = host_->destroyInstance(instance);
        ++destroys_;
    }

    tavohost::Instance* instance_ = nullptr;
    NPError destroyResult_ = -1;
    int destroys_ = 0;
    std::string docId_;  // the viewer's id of the document stream
    int docStream_ = 0;  // the host's record of it
};

// A file fetch of the viewer's never gets a stream of its own on the viewer's
// side; once the browser has ended it, the viewer's reads and clears for it
// are refused, and the record they name is still the same record.
TEST_F(HostTeardownTest, EndedFileFetchIsRefusedWhileTheViewerStillNamesIt)
{
    LoadDocument();
    ASSERT_EQ(Command("sopn 2 78 file fetch " + FileURL("fetch.pdf", 5000)), "ok");
    WaitLog("file 2 1 kind=FOPN owner=fetch .*");
    ASSERT_TRUE(PumpUntil([&] { return Streams().last()->destroyCalled; }));
    // A fetch of another file, whose record may take the place of the first.
    ASSERT_EQ(Command("sopn 2 79 document other " + FileURL("other.pdf", 7000)), "ok");
    WaitLog("sopn 2 79 owner=other .*");
    ViewerSync();

    const size_t reads = Streams().readRequests().size();
    ASSERT_EQ(Command("read 2 78 0:10 100:10"), "ok");
    ASSERT_EQ(Command("crng 2 78"), "ok");
    ASSERT_EQ(Command("read 2 78 200:10"), "ok");
    ViewerSync();
    EXPECT_EQ(Streams().readRequests().size(), reads);

    // The other fetch still serves its own reads.
    ASSERT_EQ(Command("read 2 79 0:10"), "ok");
    ASSERT_TRUE(PumpUntil([&] { return Streams().readRequests().size() == reads + 1; }));
    EXPECT_EQ(Streams().readRequests().back().ranges, (std::vector<tavohost::ByteRange>{{0, 10}}));
    EXPECT_EQ(tavohost::badFrees(), 0u);
}

// The browser destroys the instance inside the call the plug-in makes for a
// viewer message. The instance goes once the message has been handled: its
// close reaches the viewer, and nothing the viewer sends later reaches it.
using Destroy = std::function<void()>;
struct InsideCall {
    const char* name;
    std::function<void(tavohost::Host&, Destroy)> arm;  // the browser call then runs destroy
    std::string command;                                 // the viewer's message, with its arguments
};

void PrintTo(const InsideCall& call, std::ostream* os)
{
    *os << call.name;
}

class DestroyInsideTest : public HostTeardownTest,
                          public ::testing::WithParamInterface<InsideCall> {};

TEST_P(DestroyInsideTest, InstanceGoesWhenTheViewerMessageIsDone)
{
    LoadDocument();
    GetParam().arm(*host_, [this] { DestroyInstance(); });
    const size_t from = viewer_->LogCount();
    std::string command = GetParam().command;
    const size_t at = command.find("FILE");
    if (at != std::string::npos)
        command.replace(at, 4, FileURL("fetch.pdf", 4000));
    ASSERT_EQ(Command(command), "ok");
    ASSERT_TRUE(PumpUntil([&] { return destroys_ == 1; }));
    EXPECT_EQ(destroyResult_, NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 CLSG:", from);
    WaitLog("eof 2", from);
    EXPECT_EQ(Command("gsti 2").compare(0, 4, "err "), 0);
    EXPECT_TRUE(host_->instances().empty());
    EXPECT_EQ(tavohost::badFrees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DestroyInsideTest,
    ::testing::Values(
        InsideCall{"StatusText",
                   [](tavohost::Host& host, Destroy destroy) {
                       host.events().status = [destroy](const tavohost::StatusText&) { destroy(); };
                   },
                   "prc 2 status s:leaving"},
        InsideCall{"PageLoad",
                   [](tavohost::Host& host, Destroy destroy) {
                       host.events().navigation = [destroy](const tavohost::Navigation&) { destroy(); };
                   },
                   "prc 2 opendoc s:http://pages.example/next.html"},
        // The page goes inside the fetch call, which the browser took.
        InsideCall{"FetchTaken",
                   [](tavohost::Host&, Destroy destroy) {
                       gOnGetURLNotify = [destroy](NPP, const char*, const char*, void*) {
                           destroy();
                           return NPError(NPERR_NO_ERROR);
                       };
                   },
                   "sopn 2 80 document fetch FILE"},
        // The fetch begins, then the page goes, ending it.
        InsideCall{"FetchBegun",
                   [](tavohost::Host&, Destroy destroy) {
                       gOnGetURLNotify = [destroy](NPP npp, const char* url, const char* target,
                                                   void* notifyData) {
                           const NPError result = gGetURLNotify(npp, url, target, notifyData);
                           destroy();
                           return result;
                       };
                   },
                   "sopn 2 80 document fetch FILE"}),
    [](const ::testing::TestParamInfo<InsideCall>& info) { return std::string(info.param.name); });

// The browser runs its loop inside the status call made for the viewer's
// first "PRC ", and a second one is handled there. Whatever comes inside it
// (a destroy in the inner call or in the outer one after the inner has
// returned, or a shutdown), the plug-in's records stay until the outer
// handler has returned; then the instance closes.
enum class Inside { InnerDestroys, OuterDestroysAfterInner, Shutdown };

class NestedStatusTest : public HostTeardownTest, public ::testing::WithParamInterface<Inside> {};

TEST_P(NestedStatusTest, InstanceClosesOnceTheOuterHandlerIsDone)
{
    const Inside what = GetParam();
    const size_t from = viewer_->LogCount();
    const std::set<std::string> sockets = Sockets();
    bool outerDone = false;
    host_->events().status = [&](const tavohost::StatusText& status) {
        if (status.text == "inner") {
            if (what == Inside::InnerDestroys)
                DestroyInstance();
            return;
        }
        if (status.text != "outer")
            return;
        StatusInside("inner");
        if (what == Inside::OuterDestroysAfterInner)
            DestroyInstance();
        if (what == Inside::Shutdown) {
            EXPECT_EQ(host_->shutdown(), NPERR_NO_ERROR);
        }
        const std::set<std::string> now = Sockets();
        EXPECT_TRUE(std::includes(now.begin(), now.end(), sockets.begin(), sockets.end()))
            << "the link closes once this handler has returned";
        outerDone = true;
    };
    Queue("prc 2 status s:outer");
    ASSERT_TRUE(PumpUntil([&] { return outerDone; }));
    WaitLog("recv 2 data 0 CLSG:", from);
    WaitLog("eof 2", from);
    EXPECT_EQ(destroys_, what == Inside::Shutdown ? 0 : 1);
    if (what != Inside::Shutdown) {
        EXPECT_EQ(destroyResult_, NPERR_NO_ERROR);
    }
    EXPECT_EQ(tavohost::badFrees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, NestedStatusTest,
                         ::testing::Values(Inside::InnerDestroys, Inside::OuterDestroysAfterInner,
                                           Inside::Shutdown),
                         [](const ::testing::TestParamInfo<Inside>& info) {
                             switch (info.param) {
                             case Inside::InnerDestroys:
                                 return "InnerDestroys";
                             case Inside::OuterDestroysAfterInner:
                                 return "OuterDestroysAfterInner";
                             default:
                                 return "Shutdown";
                             }
                         });

// Inside the range read asked for a viewer's "READ", the browser ends the
// document stream, normally or by a user break, or writes the range. The
// viewer hears of the end ("SCLO", and "deactivate" after a break), and the
// range's bytes reach it without the stream being failed.
enum class InRead { Ends, UserBreak, Answered };

class StreamInsideReadTest : public HostTeardownTest, public ::testing::WithParamInterface<InRead> {};

TEST_P(StreamInsideReadTest, ViewerHearsOfIt)
{
    LoadDocument();
    const InRead what = GetParam();
    const tavohost::StreamRecord* doc = Streams().record(docStream_);
    ASSERT_NE(doc, nullptr);
    ASSERT_FALSE(doc->finished);
    bool inside = false;
    HookRequestRead([&](NPStream* stream, NPByteRange* ranges) {
        const NPError result = BrowserRequestRead(stream, ranges);
        if (inside)
            return result;
        inside = true;
        const int writes = doc->writeCalls;
        if (what == InRead::Answered) {
            EXPECT_TRUE(PumpUntil([&] { return doc->writeCalls > writes; }));
        } else {
            const NPReason reason = what == InRead::Ends ? NPRES_DONE : NPRES_USER_BREAK;
            EXPECT_EQ(Streams().stop(docStream_, reason), NPERR_NO_ERROR);
        }
        return result;
    });
    const size_t from = viewer_->LogCount();
    Queue("read 2 " + docId_ + " 100:10");
    ASSERT_TRUE(PumpUntil([&] { return inside; }));
    if (what == InRead::Answered) {
        WaitLog("push 2 " + docId_ + " offset=100 length=10 .*", from);
        ViewerSync();
        EXPECT_FALSE(doc->finished) << "the stream was failed: " << doc->error;
        return;
    }
    const std::string reason = what == InRead::Ends ? "0" : "1";
    WaitLog("sclo 2 " + docId_ + " reason=" + reason + " .*", from);
    if (what == InRead::UserBreak)
        WaitLog("recv 2 data 0 CMD_:" + HexText("deactivate") + " .*", from);
}

INSTANTIATE_TEST_SUITE_P(Calls, StreamInsideReadTest,
                         ::testing::Values(InRead::Ends, InRead::UserBreak, InRead::Answered),
                         [](const ::testing::TestParamInfo<InRead>& info) {
                             switch (info.param) {
                             case InRead::Ends:
                                 return "Ends";
                             case InRead::UserBreak:
                                 return "UserBreak";
                             default:
                                 return "Answered";
                             }
                         });

}  // namespace
