// The plug-in in the host, seen from outside the browser process: its
// descriptors and their flags, what a program the browser starts afterwards
// inherits, its viewer reaped, and nothing left after documents come and go.
#include "PluginHostFixture.h"

#include "Descriptors.h"
#include "HostStreams.h"
#include "HttpServer.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class HostDescriptorTest : public PluginHostTest {
protected:
    // The stand-in viewer among this process's children; 0 when none.
    static pid_t ViewerChild()
    {
        for (pid_t child : ChildrenOf())
            if (ProcessName(child) == "tavoshow" && ProcessState(child) != 'Z')
                return child;
        return 0;
    }

    // A document shown in a new full-page instance (connection `conn` of the
    // viewer) until the viewer holds all of it, then the instance destroyed.
    void ShowAndClose(const std::string& url, int conn)
    {
        tavohost::InstanceOptions options;
        options.mode = NP_FULL;
        tavohost::Instance* instance = NewInstance(options);
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
        ASSERT_EQ(host_->openURL(*instance, url), NPERR_NO_ERROR);
        const std::string id = std::to_string(conn);
        WaitLog("push " + id + " [0-9]+ .* complete=1");
        EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
        WaitLog("eof " + id);
    }
};

TEST_F(HostDescriptorTest, InstanceHoldsOnlyCloseOnExecDescriptors)
{
    const auto before = OpenDescriptors();
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    tavohost::Instance* instance = NewInstance();
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 NEW_:.*");
    const auto held = NewDescriptors(before, OpenDescriptors());
    EXPECT_FALSE(held.empty());
    for (const auto& entry : held)
        EXPECT_TRUE(IsCloseOnExec(entry.first)) << entry.first << " " << entry.second;

    // A program the browser starts now holds none of them, so the viewer
    // sees the instance's connection end while that program runs.
    const pid_t program = StartSleeper();
    ASSERT_GT(program, 0);
    const auto targets = Targets(held);
    for (const std::string& target : Targets(OpenDescriptors(program)))
        EXPECT_EQ(targets.count(target), 0u) << target;
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
    WaitLog("eof 2");
    EXPECT_TRUE(IsRunning(program));
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
}

TEST_F(HostDescriptorTest, ViewerThatDiesLeavesNoZombie)
{
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    tavohost::Instance* instance = NewInstance();
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 NEW_:.*");
    const pid_t viewer = ViewerChild();
    ASSERT_NE(viewer, 0);
    kill(viewer, SIGKILL);
    EXPECT_TRUE(PumpUntil([&] { return Reaped(viewer); })) << "the viewer stays a zombie";
    EXPECT_EQ(instance->npp()->pdata, nullptr);  // the instance went with its connection
}

std::string Listed(const std::map<int, std::string>& fds)
{
    std::string text;
    for (const auto& entry : fds)
        text += " " + std::to_string(entry.first) + ":" + entry.second;
    return text;
}

struct Source {
    const char* name;
    bool http;
};

class DocumentCycleTest : public HostDescriptorTest, public ::testing::WithParamInterface<Source> {};

TEST_P(DocumentCycleTest, TwentyDocumentsShownAndClosedLeaveTheCountWhereItWas)
{
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 + 7);
    NginxServer nginx;
    std::string url, file;
    if (GetParam().http) {
        nginx.WriteFile("doc.pdf", bytes);
        ASSERT_TRUE(nginx.Start()) << nginx.Error();
        url = nginx.Url("doc.pdf");
    } else {
        file = viewer_->Dir() + "/doc.pdf";
        std::ofstream(file, std::ios::binary) << bytes;
        url = "file://" + file;
    }
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    // A first document makes what lasts: the host's transfer machinery and
    // its connection cache.
    ShowAndClose(url, 2);
    const auto before = OpenDescriptors();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ShowAndClose(url, round + 3);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(Targets(OpenDescriptors()).count(file), 0u) << "the document is still open";
    }
    auto heldNow = [&] {
        const auto now = OpenDescriptors();
        return now.size() == before.size() && !Targets(now).count(file) ? "" : Listed(NewDescriptors(before, now));
    };
    EXPECT_EQ(heldNow(), "");
    EXPECT_EQ(host_->shutdown(), NPERR_NO_ERROR);
    EXPECT_EQ(heldNow(), "");
}

void PrintTo(const Source& source, std::ostream* out)
{
    *out << source.name;
}

INSTANTIATE_TEST_SUITE_P(Sources, DocumentCycleTest,
                         ::testing::Values(Source{"File", false}, Source{"Http", true}),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

}  // namespace
