// The plug-in's stream entries called directly, as a browser calls them, on
// the test's own Xt session with a recording browser, while the stand-in
// viewer that the plug-in launches records what reaches it.
#pragma once

#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFXStreamsInternal.h"
#include "StandinViewer.h"
#include "StreamBrowser.h"
#include "ViewerSession.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// One browser stream the test plays.
struct TestStream {
    std::string url;
    NPStream np{};
    uint16 type = 0;
    size_t logFrom = 0;  // viewer log lines before NPP_NewStream
};

// A "push" line of the viewer's log.
struct LoggedPush {
    long offset = 0;
    long length = 0;
    long total = 0;
};

class StreamViewerTest : public ViewerSession {
protected:
    void SetUp() override;
    void TearDown() override;

    // NPP_New, a window for the window check (no view is opened).
    void NewInstance(uint16 mode = NP_FULL);
    std::string WaitLog(const std::string& regex);

    // NPP_NewStream of a new browser stream; its result in *err.
    TestStream* Open(const std::string& url, const char* type = "application/pdf",
                     uint32 end = 0, bool seekable = true, NPError* err = nullptr);
    int32 Write(TestStream* stream, int32 offset, const std::string& bytes);
    // Writes the text through a buffer the plug-in may change; returns it after the call.
    int32 WriteText(TestStream* stream, int32 offset, std::string* bytes);
    _t_PDFXStreamClientData* Record(TestStream* stream);

    // Everything sent so far has reached the viewer's log.
    void Barrier();
    // The viewer's id of the stream the plug-in announced for this one.
    uint32_t ViewerId(const TestStream* stream);
    std::vector<LoggedPush> Pushes(uint32_t id);
    std::vector<std::string> LinesStarting(const std::string& prefix);

    // The viewer's request for ranges of a stream ("read" control command).
    void ViewerRead(uint32_t id, const StreamBrowser::Ranges& ranges);
    // Everything the viewer sent so far has been handled by the plug-in.
    void ViewerSync();

    static std::string Pattern(size_t size, unsigned seed = 1);

    StreamBrowser browser_;
    Window window_ = 0;
    std::vector<std::unique_ptr<TestStream>> streams_;
    int barriers_ = 0;
};
