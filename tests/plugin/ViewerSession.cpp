/*
 * Runs the plug-in through its internal entry points on the Xt session of the base class, from
 * viewer launch to shutdown. The start steps fill npp_ and rec_, which StopPlugin relies on to
 * decide whether an instance must be destroyed.
 */
#include "ViewerSession.h"

std::string HexBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        // The high four bits come first, so byte 0x4a gives "4a".
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

void ViewerSession::StartPlugin(FakeBrowser& browser)
{
    viewer_ = std::make_unique<StandinViewer>();
    ASSERT_STRNE(kStandinViewerPath, "");
    browser.display = display_;
    browser.appContext = app_;
    // The viewer resource must be in the display's database before NPP_Initialize runs.
    PutResource("tavotest.tavoExecFileName", kStandinViewerPath);
    ASSERT_EQ(NPP_Initialize(), NPERR_NO_ERROR);
    ASSERT_EQ(gPDFXFail, 0);
}

void ViewerSession::NewPdfInstance(uint16 mode)
{
    char mime[] = "application/pdf";
    ASSERT_EQ(NPP_New(mime, &npp_, mode, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    rec_ = static_cast<_t_PDFXInstanceClientData*>(npp_.pdata);
}

void ViewerSession::StartWithInstance(FakeBrowser& browser, uint16 mode)
{
    StartPlugin(browser);
    // A failed ASSERT returns only from the function holding it, so each step is checked here.
    if (HasFatalFailure())
        return;
    NewPdfInstance(mode);
    if (HasFatalFailure())
        return;
    viewer_->WaitLog("recv 2 data 0 NEW_:.*", StandinViewer::kTimeoutMs, Pump());
}

void ViewerSession::StopPlugin(const FakeBrowser& browser)
{
    if (npp_.pdata) {
        EXPECT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_NO_ERROR);
    }
    NPP_Shutdown();
    EXPECT_EQ(browser.liveBlocks, 0);
    if (resWidget)
        XtDestroyWidget(resWidget);
    resWidget = nullptr;
    viewer_.reset();
}

StandinViewer::Pump ViewerSession::Pump()
{
    return [this] {
        // At most 100 events a call, so a steady stream cannot starve the waiting caller.
        for (int i = 0; i < 100 && XtAppPending(app_); ++i)
            XtAppProcessEvent(app_, XtIMAll);
    };
}
