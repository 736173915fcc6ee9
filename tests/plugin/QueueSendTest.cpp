// The queue's send callbacks against the stand-in viewer: the plug-in is
// started by its internal entry points on the test's own Xt session, and the
// viewer is launched through the X resource as in a browser.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "ViewerSession.h"

#include <memory>

namespace {

const unsigned short kHi[] = {'h', 'i', 0};
const unsigned short kEmpty[] = {0};
const unsigned short* const kStrings[] = {kHi, kEmpty};

class QueueSendTest : public ViewerSession {
protected:
    void SetUp() override
    {
        XtSession::SetUp();
        if (HasFatalFailure())
            return;
        StartWithInstance(browser_, NP_EMBED);
    }

    void TearDown() override
    {
        StopPlugin(browser_);
        XtSession::TearDown();
    }

    MessageSendResultType Post()
    {
        InstanceCallGuard guard(rec_);  // as every caller of the queue does
        return AsyncStringMessageQueue_PostMessageToRemoteSide(rec_->msgQueue, kStrings, 2);
    }

    FakeBrowser browser_;
};

TEST_F(QueueSendTest, PostReturnsTheViewersAnswer)
{
    ASSERT_EQ(viewer_->Command("reply PSMG PMRS:u32:3"), "ok");
    EXPECT_EQ(Post(), MESSAGE_SEND_QUEUE_FULL);
    viewer_->WaitLog("recv 2 sendrecv 76 PSMG:02000000 PSTR:680069000000 PSTR:0000",
                     StandinViewer::kTimeoutMs, Pump());
}

TEST_F(QueueSendTest, ErrorGoesToTheViewerWithItsCode)
{
    ASSERT_EQ(viewer_->Command("reply PSER PERS:u32:0"), "ok");
    MessageSendResultType result = MESSAGE_SEND_FAILED;
    EXPECT_EQ(queueSendErrorMessage(rec_->msgQueue, rec_, 7, kStrings, 1, &result), 1);
    EXPECT_EQ(result, MESSAGE_SEND_OK);
    viewer_->WaitLog("recv 2 sendrecv 76 PSER:07000000 PSEC:01000000 PEST:680069000000",
                     StandinViewer::kTimeoutMs, Pump());
}

TEST_F(QueueSendTest, ViewerClosingDuringThePostLeavesTheRecordUntilTheCallEnds)
{
    ASSERT_EQ(viewer_->Command("reply PSMG !close"), "ok");
    long blocksBefore = browser_.liveBlocks;
    EXPECT_EQ(Post(), MESSAGE_SEND_NOT_DELIVERED);
    // The viewer's close tore the instance down inside the post; the record
    // went when the call was over.
    EXPECT_EQ(npp_.pdata, nullptr);
    EXPECT_LT(browser_.liveBlocks, blocksBefore);
}

TEST_F(QueueSendTest, NothingIsSentForAnInstanceBeingTornDown)
{
    {
        InstanceCallGuard guard(rec_);
        private_destroy(rec_, 0);
        MessageSendResultType result = MESSAGE_SEND_OK;
        EXPECT_EQ(queueSendMessage(rec_->msgQueue, rec_, kStrings, 2, &result), 0);
        EXPECT_EQ(queueSendErrorMessage(rec_->msgQueue, rec_, 1, kStrings, 2, &result), 0);
    }
    viewer_->WaitLog("recv 2 data 0 CLSG:", StandinViewer::kTimeoutMs, Pump());
    for (const std::string& line : viewer_->LogLines())
        EXPECT_EQ(line.find("sendrecv"), std::string::npos) << line;
}

}  // namespace
