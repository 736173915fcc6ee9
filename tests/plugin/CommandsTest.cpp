// The viewer's commands, status question and script messages, and the open
// parameters of a document URL, with the plug-in started by its internal
// entry points on the test's own Xt session and the stand-in viewer that it
// launches. The browser is the fake one, with loads and memory that a test
// can make fail.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFXCommands.h"
#include "NS_PDFXOpenParams.h"
#include "ViewerSession.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

std::string WithNul(const std::string& text)
{
    // The count is one more than size(), so the terminator behind c_str() becomes a byte of the
    // result: "ospage" gives 7 bytes.
    return std::string(text.c_str(), text.size() + 1);
}

std::string Word(uint32_t value)
{
    // The bytes are in the machine's own order; Word(5) is 05 00 00 00 on a little-endian one,
    // which the short records written as "\5\0" rely on.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Browser entries over the fake browser's: loads that can be refused,
// status texts, and allocations that can fail.
struct BrowserHooks {
    // What HookGetURL answers for every load; the address is recorded whatever the answer.
    NPError loadResult = NPERR_NO_ERROR;
    bool failAlloc = false;
    std::vector<std::string> statuses;
    // The fake browser's own allocator, saved by SetUp, so that blocks handed out through the hook
    // are still counted in liveBlocks.
    void* (*memalloc)(uint32) = nullptr;
};
// The browser entries are plain function pointers with no place for a fixture, so they reach its
// state here. Null outside SetUp and TearDown, when no hook may be called.
BrowserHooks* gHooks = nullptr;

NPError HookGetURL(NPP, const char* url, const char* target)
{
    // Recorded before the answer is given, so a refused load counts too. A null target is written
    // as "(null)" and an empty one as nothing, which lets tests tell them apart.
    FakeBrowser::current->urls.push_back(std::string(url) + " -> " + (target ? target : "(null)"));
    return gHooks->loadResult;
}

void HookStatus(NPP, const char* text)
{
    gHooks->statuses.push_back(text);
}

void* HookMemAlloc(uint32 size)
{
    return gHooks->failAlloc ? nullptr : gHooks->memalloc(size);
}

class CommandsTest : public ViewerSession {
protected:
    void SetUp() override
    {
        XtSession::SetUp();
        // A fatal assertion only leaves the function it is in, so without this check the set-up
        // would go on with a broken session.
        if (HasFatalFailure())
            return;
        gHooks = &hooks_;
        // Has to be read before HookMemAlloc takes the entry's place; otherwise the hook would
        // call itself without end.
        hooks_.memalloc = gNetscapeFuncs.memalloc;
        gNetscapeFuncs.geturl = HookGetURL;
        gNetscapeFuncs.status = HookStatus;
        gNetscapeFuncs.memalloc = HookMemAlloc;

        // Comes last, so that whatever the start asks of the browser already finds the hooks and a
        // valid gHooks.
        StartWithInstance(browser_, NP_FULL);
    }

    void TearDown() override
    {
        // A test may end with allocations still failing, as NoMemoryForACopyLoadsNothing does; the
        // shutdown gets its memory back first.
        hooks_.failAlloc = false;
        // DropDocStream goes through rec_, so it is called only while the instance still has its
        // data. The record was made by hand and is taken away before the plug-in stops.
        if (npp_.pdata)
            DropDocStream();
        StopPlugin(browser_);
        gHooks = nullptr;
        XtSession::TearDown();
    }

    std::string Command(const std::string& line) { return viewer_->Command(line, StandinViewer::kTimeoutMs, Pump()); }

    // A "PRC " from the viewer, handled once `done` holds.
    void ViewerCommand(const std::string& args, const std::function<bool()>& done)
    {
        // "ok" is only the viewer's answer to the test; the plug-in handles the message later,
        // hence the wait for an effect that `done` can see.
        ASSERT_EQ(Command("prc 2 " + args), "ok");
        EXPECT_TRUE(PumpUntil(done, StandinViewer::kTimeoutMs)) << args;
    }

    int32_t Process(const char* name, const std::string& data)
    {
        // shimProcess gets writable copies. The name keeps its terminator, but the data gets none,
        // so a command has to go by the length; empty data is passed as a null pointer with length
        // 0.
        std::vector<char> copy(data.begin(), data.end());
        std::vector<char> nameCopy(name, name + strlen(name) + 1);
        return shimProcess(rec_, nameCopy.data(), copy.empty() ? nullptr : copy.data(),
                           static_cast<long>(copy.size()), nullptr, nullptr);
    }

    // A document stream record made by hand, in the states the status reads.
    _t_PDFXStreamClientData* MakeDocStream()
    {
        // Taken from the browser's allocator and built in place, to match the explicit destructor
        // call and NPN_MemFree in DropDocStream. Needs failAlloc off.
        void* block = NPN_MemAlloc(sizeof(_t_PDFXStreamClientData));
        auto* stream = new (block) _t_PDFXStreamClientData();
        stream->owner = rec_;
        rec_->docStream = stream;
        return stream;
    }

    void DropDocStream()
    {
        if (_t_PDFXStreamClientData* stream = rec_->docStream) {
            // Unlinked first, so rec_ never points at a destroyed record.
            rec_->docStream = nullptr;
            stream->~_t_PDFXStreamClientData();
            NPN_MemFree(stream);
        }
    }

    FakeBrowser browser_;
    BrowserHooks hooks_;
};

// ---- Loads ----

TEST_F(CommandsTest, OpenDocLoadsItsBytesInPlaceOfThePage)
{
    EXPECT_EQ(Process("opendoc", "http://h/page.html"), 0);
    EXPECT_EQ(browser_.urls, (std::vector<std::string>{"http://h/page.html -> _current"}));
}

TEST_F(CommandsTest, RefusedLoadsAnswerOne)
{
    hooks_.loadResult = NPERR_GENERIC_ERROR;
    EXPECT_EQ(Process("opendoc", "http://h/page.html"), 1);
    EXPECT_EQ(Process("opendocwithparams", Word(5) + "http:" + Word(4) + "_top"), 1);
    EXPECT_EQ(Process("doabout", WithNul("Corvath")), 1);
    // All three addresses were recorded, so the 1 came from the browser's answer and not from a
    // check made before the load.
    EXPECT_EQ(browser_.urls.size(), 3u);
}

// A script address is a load refused: nothing reaches the browser.
TEST_F(CommandsTest, ScriptAddressesAnswerOneAndLoadNothing)
{
    EXPECT_EQ(Process("opendoc", "javascript:alert(1)"), 1);
    // Control characters and blanks ahead of the scheme do not hide it; the next line shows that
    // letter case does not either.
    EXPECT_EQ(Process("opendoc", "\x01\t javascript:x"), 1);
    EXPECT_EQ(Process("opendocwithparams", Word(10) + "VBScript:x" + Word(4) + "_top"), 1);
    EXPECT_TRUE(browser_.urls.empty());
}

TEST_F(CommandsTest, OpenDocWithParamsLoadsIntoItsTarget)
{
    EXPECT_EQ(Process("opendocwithparams", Word(8) + "http://a" + Word(6) + "_blank"), 0);
    // A target of length 0 reaches the browser as an empty string; a null one would be recorded as
    // "(null)".
    EXPECT_EQ(Process("opendocwithparams", Word(5) + "http:" + Word(0)), 0);
    EXPECT_EQ(browser_.urls, (std::vector<std::string>{"http://a -> _blank", "http: -> "}));
}

struct ShortRecord {
    const char* label;
    std::string data;
};

// Data shorter than the lengths it announces is refused, nothing loaded.
TEST_F(CommandsTest, OpenDocWithParamsShorterThanItsLengthsIsRefused)
{
    // Cuts the data inside or before each of the four fields in turn. The last two rows announce
    // 0xFFFFFFFF bytes: adding the 4 bytes of the length word in 32 bits wraps to 3, so a bound
    // checked with such a sum would let them pass.
    const ShortRecord records[] = {
        {"no data", ""},
        {"part of the first length", std::string("\5\0", 2)},
        {"URL cut short", Word(10) + "http:"},
        {"no second length", Word(5) + "http:"},
        {"part of the second length", Word(5) + "http:" + std::string("\4\0", 2)},
        {"target cut short", Word(5) + "http:" + Word(4) + "_t"},
        {"first length at its largest", Word(0xFFFFFFFFu) + "http:" + Word(0)},
        {"second length at its largest", Word(5) + "http:" + Word(0xFFFFFFFFu) + "_top"},
    };
    for (const ShortRecord& record : records)
        EXPECT_EQ(Process("opendocwithparams", record.data), 1) << record.label;
    EXPECT_TRUE(browser_.urls.empty());
}

TEST_F(CommandsTest, OpenDocWithParamsIgnoresBytesAfterTheTarget)
{
    // The announced fields end after 4 + 5 + 4 + 4 = 17 bytes; the 4 bytes of "junk" behind them
    // neither fail the command nor join the target.
    EXPECT_EQ(Process("opendocwithparams", Word(5) + "http:" + Word(4) + "_top" + "junk"), 0);
    EXPECT_EQ(browser_.urls, (std::vector<std::string>{"http: -> _top"}));
}

TEST_F(CommandsTest, NoMemoryForACopyLoadsNothing)
{
    hooks_.failAlloc = true;
    // Lack of memory answers 0, the same as success, so only the empty records below show that
    // nothing was done.
    EXPECT_EQ(Process("opendoc", "http://h/"), 0);
    EXPECT_EQ(Process("opendocwithparams", Word(5) + "http:" + Word(0)), 0);
    EXPECT_EQ(Process("status", "text"), 0);
    EXPECT_TRUE(browser_.urls.empty());
    EXPECT_TRUE(hooks_.statuses.empty());
}

TEST_F(CommandsTest, AboutPageOfTheViewersEdition)
{
    // The word is compared with its terminator: of the data tried here only the 8 bytes of
    // "Corvath" and its NUL give the first page, and the rest, empty data included, give the
    // other.
    EXPECT_EQ(Process("doabout", WithNul("Corvath")), 0);
    EXPECT_EQ(Process("doabout", WithNul("Pellix")), 0);
    EXPECT_EQ(Process("doabout", "Corvath"), 0);  // no NUL: another word
    EXPECT_EQ(Process("doabout", ""), 0);
    EXPECT_EQ(browser_.urls,
              (std::vector<std::string>{"http://localhost/tavolin/about-corvath.html -> _current",
                                        "http://localhost/tavolin/about-pellix.html -> _current",
                                        "http://localhost/tavolin/about-pellix.html -> _current",
                                        "http://localhost/tavolin/about-pellix.html -> _current"}));
}

TEST_F(CommandsTest, OnlyWholeNamesAreCommands)
{
    // Longer, shorter and differently cased names rule out matching by prefix or without regard to
    // case. An unknown name still answers 0, so the effects are checked instead; "docReady" would
    // show in rec_->docReady.
    for (const char* name : {"opendocx", "opendo", "OPENDOC", "docReady", "status2", ""})
        EXPECT_EQ(Process(name, "http://h/"), 0) << name;
    EXPECT_TRUE(browser_.urls.empty());
    EXPECT_TRUE(hooks_.statuses.empty());
    EXPECT_EQ(rec_->docReady, 0);
}

TEST_F(CommandsTest, StatusTexts)
{
    EXPECT_EQ(Process("status", "Loading page 3"), 0);
    // An empty text is still passed on, as one empty entry, while "docDownloadComplete" brings its
    // own text.
    EXPECT_EQ(Process("status", ""), 0);
    EXPECT_EQ(Process("docDownloadComplete", ""), 0);
    EXPECT_EQ(hooks_.statuses, (std::vector<std::string>{"Loading page 3", "", "Done"}));
}

// ---- Switches, through the viewer ----

TEST_F(CommandsTest, SwitchesForTheDocumentStream)
{
    // "cacheflush" sets its mark on the document's stream record, so one has to exist; the other
    // two switches are kept on rec_.
    _t_PDFXStreamClientData* doc = MakeDocStream();
    ViewerCommand("cacheflush !none", [&] { return doc->linearDone != 0; });
    ViewerCommand("downloadfirst", [&] { return rec_->downloadFirst != 0; });
    ViewerCommand("docready", [&] { return rec_->docReady != 0; });
}

TEST_F(CommandsTest, StreamSwitchesWithoutADocumentStreamDoNothing)
{
    EXPECT_EQ(Process("cacheflush", ""), 0);
    EXPECT_EQ(Process("clearout", ""), 0);
    EXPECT_EQ(rec_->docStream, nullptr);
}

// ---- Status record ----

struct DownloadState {
    const char* label;
    // Whether a stream record exists; readsIssued and allDataIn are set on it and count for
    // nothing without one.
    bool docStream;
    bool readsIssued;
    bool allDataIn;
    // Kept on rec_ and not on the stream, so it still holds when the stream is gone.
    bool docAsFile;
    // The two values expected in the viewer's answer.
    int streaming;
    int complete;
};

// In these rows complete is 1 when all data is in, or when the document comes as a file and no
// range read was issued. Streaming is 1 only when none of the three flags is set. So "as a file
// after a range read" gives 0 and 0: the read ends streaming and also takes away the completeness
// the file would give.
const DownloadState kDownloadStates[] = {
    {"no document yet", false, false, false, false, 1, 0},
    {"linear download under way", true, false, false, false, 1, 0},
    {"after the first range read", true, true, false, false, 0, 0},
    {"read by ranges, all data in", true, true, true, false, 0, 1},
    {"complete linear download", true, false, true, false, 0, 1},
    {"as a file, not yet all in", true, false, false, true, 0, 1},
    {"as a file, stream gone", false, false, false, true, 0, 1},
    {"as a file after a range read", true, true, false, true, 0, 0},
};

TEST_F(CommandsTest, StatusRecordInEachDownloadState)
{
    // The link makes its receive buffer with the first message it reads.
    ASSERT_NE(Command("gsti 2"), "");
    for (const DownloadState& state : kDownloadStates) {
        // Drops the previous row's record before a new one is made; MakeDocStream overwrites
        // rec_->docStream and would leak it.
        DropDocStream();
        if (state.docStream) {
            _t_PDFXStreamClientData* doc = MakeDocStream();
            doc->readsIssued = state.readsIssued;
            doc->allDataIn = state.allDataIn;
        }
        rec_->docAsFile = state.docAsFile;
        // Counted after the row's own stream record is made, so only a block left over from the
        // answer could change it.
        const long blocks = browser_.liveBlocks;
        EXPECT_EQ(Command("gsti 2"), "ok size=16 streaming=" + std::to_string(state.streaming) +
                                         " version=0x00010005 complete=" +
                                         std::to_string(state.complete) + " pad=0,0")
            << state.label;
        // The record made for the answer is gone once the answer is sent.
        EXPECT_EQ(browser_.liveBlocks, blocks) << state.label;
    }
}

TEST_F(CommandsTest, StatusRecordIsAFreshBlockEachTime)
{
    void* first = nullptr;
    void* second = nullptr;
    unsigned long length = 0;
    ASSERT_EQ(shimRequestStatusInfo(rec_, &first, &length), 0);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(shimRequestStatusInfo(rec_, &second, &length), 0);
    // Both blocks are still held here, so the allocator cannot have given the same address twice.
    // The caller owns them and frees each with NPN_MemFree.
    EXPECT_NE(first, second);
    const auto* info = static_cast<const ShimStatusInfo*>(first);
    EXPECT_EQ(info->size, 16u);
    EXPECT_EQ(info->version, PDFXVersion());
    EXPECT_EQ(info->zero1, 0);
    EXPECT_EQ(info->zero2, 0);
    NPN_MemFree(first);
    NPN_MemFree(second);
}

TEST_F(CommandsTest, NoMemoryForTheStatusRecord)
{
    // Recognisable values put in beforehand: on failure the call answers 1 and must leave both
    // outputs as they were.
    void* data = &hooks_;
    unsigned long length = 99;
    hooks_.failAlloc = true;
    EXPECT_EQ(shimRequestStatusInfo(rec_, &data, &length), 1);
    EXPECT_EQ(data, &hooks_);
    EXPECT_EQ(length, 99u);
}

// ---- Open parameters and aux documents ----

TEST_F(CommandsTest, OpenParametersReachTheViewerInOrder)
{
    // A writable array, because LocateAuxUrls cuts the URL at its '#' in place.
    char url[] = "http://h/doc.pdf#page=3&zoom=200";
    LocateAuxUrls(rec_, url);
    EXPECT_STREQ(url, "http://h/doc.pdf");
    // The whole fragment goes along with '#' and terminator: 16 characters and the NUL make the 17
    // announced in CMDL.
    const std::string fragment = WithNul("#page=3&zoom=200");
    viewer_->WaitLog("recv 2 data 0 CMD_:" + HexBytes(WithNul("setAuxURL")) + " CMDL:" +
                         HexBytes(Word(17)) + " CMDD:" + HexBytes(fragment),
                     StandinViewer::kTimeoutMs, Pump());
    // "page=3" is sent as the number 2, since pages are counted from 0 here.
    viewer_->WaitLog("recv 2 data 0 CMD_:" + HexBytes(WithNul("ospage")) + " CMDL:" + HexBytes(Word(4)) +
                         " CMDD:" + HexBytes(Word(2)),
                     StandinViewer::kTimeoutMs, Pump());
    // The zoom goes as text, unlike the page: "200" and its NUL also happen to be 4 bytes.
    const std::string last = viewer_->WaitLog("recv 2 data 0 CMD_:" + HexBytes(WithNul("oszoom")) +
                                                  " CMDL:" + HexBytes(Word(4)) +
                                                  " CMDD:" + HexBytes(WithNul("200")),
                                              StandinViewer::kTimeoutMs, Pump());
    // Nothing else, and in this order.
    std::vector<std::string> commands;
    for (const std::string& line : viewer_->LogLines()) {
        // rfind with position 0 matches only at the start of the line, so this is a prefix test.
        if (line.rfind("recv 2 data 0 CMD_:", 0) == 0)
            commands.push_back(line);
    }
    // Fatal, since the elements are indexed next. With the first and last checked and all three
    // waited for above, the page has to be in the middle.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_NE(commands[0].find(HexBytes(WithNul("setAuxURL"))), std::string::npos);
    EXPECT_EQ(commands[2], last);
}

TEST_F(CommandsTest, AuxDocumentWaitsForDocReady)
{
    // The "&y=2" stays part of the aux address and does not begin a new open parameter.
    char url[] = "http://h/doc.pdf#aux=http://other/a.pdf?x=1&y=2";
    LocateAuxUrls(rec_, url);
    _t_PDFXStreamClientData* aux = rec_->streamList;
    ASSERT_NE(aux, nullptr);
    EXPECT_EQ(aux->next, nullptr);
    EXPECT_EQ(aux->isAux, 1);
    EXPECT_EQ(aux->mode, PDFXStreamModeFile);
    EXPECT_STREQ(aux->ownerName, "aux");
    EXPECT_STREQ(aux->url, "http://other/a.pdf?x=1&y=2");
    // The length includes the terminator: 26 characters give 27.
    EXPECT_EQ(aux->urlLength, strlen("http://other/a.pdf?x=1&y=2") + 1);
    EXPECT_TRUE(browser_.urls.empty());

    ViewerCommand("docready", [&] { return browser_.urls.size() == 1; });
    ASSERT_EQ(browser_.urls.size(), 1u);
    // With a null target the browser hands the data to the plug-in as a stream instead of showing
    // it in a window.
    EXPECT_EQ(browser_.urls[0], "http://other/a.pdf?x=1&y=2 -> (null)");
    // Still listed, and asked for again at the next "docready".
    EXPECT_EQ(rec_->streamList, aux);
    ViewerCommand("docready", [&] { return browser_.urls.size() == 2; });
    ASSERT_EQ(browser_.urls.size(), 2u);
    EXPECT_EQ(browser_.urls[1], browser_.urls[0]);
}

TEST_F(CommandsTest, AuxDocumentNamedAfterDocReadyIsFetchedAtTheNext)
{
    // The docReady flag is already set when the address is found, yet nothing loads: the command
    // starts the fetch, not the flag.
    ViewerCommand("docready", [&] { return rec_->docReady != 0; });
    char url[] = "http://h/doc.pdf#toc=https://other/toc.pdf";
    LocateAuxUrls(rec_, url);
    EXPECT_TRUE(browser_.urls.empty());
    ViewerCommand("docready", [&] { return browser_.urls.size() == 1; });
    ASSERT_EQ(browser_.urls.size(), 1u);
    EXPECT_EQ(browser_.urls[0], "https://other/toc.pdf -> (null)");
}

TEST_F(CommandsTest, AuxDocumentOfAnotherSchemeIsNotAllowed)
{
    char url[] = "http://h/doc.pdf#aux=file:///etc/passwd";
    ::testing::internal::CaptureStderr();
    LocateAuxUrls(rec_, url);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Tavolin plug-in. This operation is not allowed\n");
    // A refused address leaves no record, so a later "docready" has nothing to fetch for it.
    EXPECT_EQ(rec_->streamList, nullptr);
}

TEST_F(CommandsTest, NoMemoryForTheAuxRecordDropsIt)
{
    char url[] = "http://h/doc.pdf#aux=http://other/a.pdf";
    // LocateAuxUrls returns nothing, so the empty list is the only sign of the failed allocation.
    hooks_.failAlloc = true;
    LocateAuxUrls(rec_, url);
    hooks_.failAlloc = false;
    EXPECT_EQ(rec_->streamList, nullptr);
}

// ---- Script messages for the page ----

TEST_F(CommandsTest, ScriptMessagesAreQueuedForThePage)
{
    // Zero means that no timer runs, so the change below comes from the queued message.
    EXPECT_EQ(rec_->cycleTimer, 0u);
    EXPECT_EQ(Command("psmg 2 hello world"), "ok 32 PMRS:00000000");
    // The queue holds the message and wants cycles to deliver it.
    EXPECT_NE(rec_->cycleTimer, 0u);
    EXPECT_EQ(Command("pser 2 5 oops"), "ok 32 PERS:00000000");
}

TEST_F(CommandsTest, ScriptMessagesWithoutAQueueFail)
{
    AsyncStringMessageQueue_Destruct(rec_->msgQueue);
    // Cleared at once, so that neither the commands below nor the shutdown touch the destroyed
    // queue.
    rec_->msgQueue = nullptr;
    // The result is a word shown byte by byte: 01000000 is the value 1 in little-endian order, and
    // 00000000 is success.
    EXPECT_EQ(Command("psmg 2 hello"), "ok 32 PMRS:01000000");
    EXPECT_EQ(Command("pser 2 1 oops"), "ok 32 PERS:01000000");
}

}  // namespace
