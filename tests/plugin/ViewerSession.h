// The plug-in started on the test's own Xt session by its internal entry
// points, with the stand-in viewer launched through the X resource as in a
// browser.
#pragma once

#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "FakeBrowser.h"
#include "NS_PDFX.h"
#include "StandinViewer.h"
#include "XtSession.h"

#include <memory>
#include <string>

// Lowercase hex of the bytes, two digits a byte.
std::string HexBytes(const std::string& bytes);

class ViewerSession : public XtSession {
protected:
    // The viewer, the browser's display and context, the viewer resource and
    // NPP_Initialize.
    void StartPlugin(FakeBrowser& browser);
    // NPP_New of an "application/pdf" instance; its record in rec_.
    void NewPdfInstance(uint16 mode);
    // StartPlugin and NewPdfInstance, then waits for the instance's "NEW ".
    void StartWithInstance(FakeBrowser& browser, uint16 mode);
    // NPP_Destroy of a live instance, NPP_Shutdown, no browser blocks left,
    // then the viewer goes.
    void StopPlugin(const FakeBrowser& browser);
    // Serves the session's ready events, as the waits for the viewer need.
    StandinViewer::Pump Pump();

    std::unique_ptr<StandinViewer> viewer_;
    NPP_t npp_{};
    _t_PDFXInstanceClientData* rec_ = nullptr;
};
