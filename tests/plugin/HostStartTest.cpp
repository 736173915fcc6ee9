// Start-up and shutdown of the module in the host: the viewer launched
// through the X resource, the failures recorded for the next instance.
#include "PluginHostFixture.h"

#include <cstdlib>

namespace {

const char kLaunchAlert[] =
    "Could not launch Vantrel Pellix 7.0. Please make sure it exists in PATH variable in the "
    "environment. If the problem persists, please reinstall the application.";

class HostStartTest : public PluginHostTest {
protected:
    // The last navigation is the launch alert, loaded into "_current".
    void ExpectLaunchAlert(size_t count)
    {
        ASSERT_EQ(host_->navigations().size(), count);
        const tavohost::Navigation& alert = host_->navigations().back();
        EXPECT_TRUE(alert.isAlert);
        EXPECT_EQ(alert.alert, kLaunchAlert);
        EXPECT_EQ(alert.target, "_current");
    }
};

TEST_F(HostStartTest, LaunchesTheViewerNamedByTheResource)
{
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    std::string display = DisplayString(host_->display());
    EXPECT_EQ(viewer_->LogLines().at(0), "start --display " + display + " -progressPipe 3 -exitPipe 4");
    // The start is proved with a test connection that is closed at once.
    WaitLog("accept 1");
    WaitLog("eof 1");
    EXPECT_TRUE(host_->navigations().empty());
}

TEST_F(HostStartTest, ViewerThatFailsToStartIsTriedAgainByTheNextInstance)
{
    viewer_->SetProgressScript("500 stand-in refuses to start\n@exit 1\n");
    // The failure is not the browser's business: start-up still succeeds.
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    ASSERT_TRUE(WaitViewerGone());

    tavohost::Instance* first = NewInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->newResult(), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(first->npp()->pdata, nullptr);
    ExpectLaunchAlert(1);

    unsetenv("TAVOSTANDIN_PROGRESS");
    tavohost::Instance* second = NewInstance();
    EXPECT_EQ(second->newResult(), NPERR_NO_ERROR);
    EXPECT_NE(second->npp()->pdata, nullptr);
    EXPECT_EQ(host_->navigations().size(), 1u);
    // A second viewer, whose first connection is the instance's.
    WaitLog("recv 1 data 0 NEW_:.*");
    int starts = 0;
    for (const std::string& line : viewer_->LogLines())
        starts += line.rfind("start ", 0) == 0;
    EXPECT_EQ(starts, 2);
}

TEST_F(HostStartTest, ViewerWithoutAddressFailsEveryInstance)
{
    viewer_->SetProgressScript("200 ready without an address\n");
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    for (size_t i = 1; i <= 2; ++i) {
        tavohost::Instance* instance = NewInstance();
        EXPECT_EQ(instance->newResult(), NPERR_INVALID_INSTANCE_ERROR);
        ExpectLaunchAlert(i);
    }
}

TEST_F(HostStartTest, InstanceWhoseViewerFailsToStartKeepsItsRecord)
{
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    viewer_->SetProgressScript("500 stand-in refuses to start\n@exit 1\n");
    EXPECT_EQ(viewer_->Command("die"), "ok");
    ASSERT_TRUE(WaitViewerGone());

    tavohost::InstanceOptions options;
    options.attributes = {{"page", "2"}};
    tavohost::Instance* instance = NewInstance(options);
    EXPECT_EQ(instance->newResult(), NPERR_GENERIC_ERROR);
    EXPECT_NE(instance->npp()->pdata, nullptr);
    ExpectLaunchAlert(1);
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
}

TEST_F(HostStartTest, ShutdownClosesLiveInstancesAndCanBeRepeated)
{
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    tavohost::Instance* instance = NewInstance();
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 NEW_:.*");

    EXPECT_EQ(host_->shutdown(), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 CLSG:");
    EXPECT_EQ(instance->npp()->pdata, nullptr);
    EXPECT_EQ(host_->shutdown(), NPERR_NO_ERROR);
    // The browser's later destroy finds no record.
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_INVALID_INSTANCE_ERROR);
}

}  // namespace
