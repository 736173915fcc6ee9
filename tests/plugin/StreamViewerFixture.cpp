/*
 * Drives the plug-in through the NPP_ calls a browser would make and reads the results back from
 * the viewer's log. A test makes an instance first, then opens streams and writes bytes to them;
 * the ids found in the log lead to the pushes and serve to request ranges. The log fills while the
 * test runs, so Barrier and ViewerSync wait for an answer before a test relies on what came
 * earlier. Streams still open at the end are destroyed before the plug-in stops.
 */
#include "StreamViewerFixture.h"

#include <cstring>
#include <sstream>

namespace {

// "key=value" of a log line, or "".
std::string Field(const std::string& line, const std::string& key)
{
    // The leading space makes the key match as a whole word, so "length" is not found inside a
    // longer key.
    const std::string probe = " " + key + "=";
    size_t at = line.find(probe);
    if (at == std::string::npos)
        return "";
    at += probe.size();
    // For the last field find returns npos, and substr then simply takes the rest of the line.
    return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

void StreamViewerTest::SetUp()
{
    XtSession::SetUp();
    // A fatal assertion only leaves the function it is in, so the caller has to check for it and
    // stop as well.
    if (HasFatalFailure())
        return;
    StartPlugin(browser_);
}

void StreamViewerTest::NewInstance(uint16 mode)
{
    NewPdfInstance(mode);
    if (HasFatalFailure())
        return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    // Makes sure the server has created the window before its id is handed on.
    XSync(display_, False);
    rec_->pluginWindow = window_;
    rec_->display = display_;
    WaitLog("recv 2 data 0 NEW_:.*");
}

void StreamViewerTest::TearDown()
{
    for (auto& stream : streams_) {
        // Skips streams without plug-in data, and all of them once the instance is gone.
        if (stream->np.pdata && npp_.pdata)
            NPP_DestroyStream(&npp_, &stream->np, NPRES_DONE);
    }
    StopPlugin(browser_);
    if (window_ && display_)
        XDestroyWindow(display_, window_);
    XtSession::TearDown();
}

std::string StreamViewerTest::WaitLog(const std::string& regex)
{
    return viewer_->WaitLog(regex, StandinViewer::kTimeoutMs, Pump());
}

TestStream* StreamViewerTest::Open(const std::string& url, const char* type, uint32 end,
                                   bool seekable, NPError* err)
{
    // Held by pointer so that the address of np, which the plug-in is given, stays the same when
    // the vector grows.
    streams_.push_back(std::make_unique<TestStream>());
    TestStream* stream = streams_.back().get();
    stream->url = url;
    stream->np.url = stream->url.c_str();
    stream->np.end = end;
    // Taken before the stream is opened, so ViewerId skips older lines that carry the same URL.
    stream->logFrom = viewer_->LogCount();
    std::string mime = type;
    NPError result = NPP_NewStream(&npp_, &mime[0], &stream->np, seekable ? 1 : 0, &stream->type);
    if (err)
        *err = result;
    else
        EXPECT_EQ(result, NPERR_NO_ERROR) << url;
    return stream;
}

int32 StreamViewerTest::Write(TestStream* stream, int32 offset, const std::string& bytes)
{
    // The plug-in may change the buffer, as it does with header line ends; WriteText lets the
    // caller see such changes.
    std::string copy = bytes;
    return WriteText(stream, offset, &copy);
}

int32 StreamViewerTest::WriteText(TestStream* stream, int32 offset, std::string* bytes)
{
    return NPP_Write(&npp_, &stream->np, offset, static_cast<int32>(bytes->size()),
                     bytes->empty() ? nullptr : &(*bytes)[0]);
}

_t_PDFXStreamClientData* StreamViewerTest::Record(TestStream* stream)
{
    return static_cast<_t_PDFXStreamClientData*>(stream->np.pdata);
}

void StreamViewerTest::Barrier()
{
    // A fresh number each time keeps an earlier barrier's line from matching, and the closing NUL
    // tells barrier1 from barrier12.
    const std::string name = "barrier" + std::to_string(++barriers_);
    ASSERT_EQ(PDFXInstanceDoCommand(rec_->pdfxInstance, name.c_str(), nullptr, 0, 0), 0);
    WaitLog("recv 2 data 0 CMD_:" + HexBytes(name + '\0') + ".*");
}

uint32_t StreamViewerTest::ViewerId(const TestStream* stream)
{
    const std::string line = viewer_->WaitLog("sopn 2 [0-9]+ .* url=" + stream->url + " .*",
                                              StandinViewer::kTimeoutMs, Pump(), stream->logFrom);
    if (line.empty())
        return 0;
    // The id starts after the 7 characters of "sopn 2 " and runs to the next space. A result of 0
    // means that no such line appeared.
    return static_cast<uint32_t>(std::stoul(line.substr(7, line.find(' ', 7) - 7)));
}

std::vector<LoggedPush> StreamViewerTest::Pushes(uint32_t id)
{
    std::vector<LoggedPush> pushes;
    // Ending the prefix with " offset=" keeps id 1 from picking up the lines of id 12.
    for (const std::string& line : LinesStarting("push 2 " + std::to_string(id) + " offset=")) {
        LoggedPush push;
        push.offset = std::stol(Field(line, "offset"));
        push.length = std::stol(Field(line, "length"));
        push.total = std::stol(Field(line, "total"));
        pushes.push_back(push);
    }
    return pushes;
}

std::vector<std::string> StreamViewerTest::LinesStarting(const std::string& prefix)
{
    std::vector<std::string> lines;
    for (const std::string& line : viewer_->LogLines()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    }
    return lines;
}

void StreamViewerTest::ViewerRead(uint32_t id, const StreamBrowser::Ranges& ranges)
{
    std::ostringstream command;
    // Builds for example "read 2 17 0:10 50:5", with each range as offset:length.
    command << "read 2 " << id;
    for (const auto& range : ranges)
        command << ' ' << range.first << ':' << range.second;
    ASSERT_EQ(viewer_->Command(command.str()), "ok");
    ViewerSync();
}

void StreamViewerTest::ViewerSync()
{
    // The plug-in answers the status question after every message the
    // viewer sent before it.
    const std::string answer = viewer_->Command("gsti 2", StandinViewer::kTimeoutMs, Pump());
    ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
}

std::string StreamViewerTest::Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // Depends only on i + seed, so the bytes are repeatable and a seed of 3 gives the seed 0
    // pattern from byte 3 on.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return bytes;
}
