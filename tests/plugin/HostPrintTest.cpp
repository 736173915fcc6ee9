// Printing in the host: full-page prints left to the viewer, embedded prints
// copied from the print FIFO into the browser's print FILE, and the filter on
// embedded print calls. The print FIFOs are made under a TMPDIR of the test's
// own, set once the viewer runs, so that nothing else lands there.
#include "HostCommandsFixture.h"

#include "Descriptors.h"
#include "DirEntries.h"
#include "HostStreams.h"
#include "Print.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>

namespace {

const char kCannotPrint[] = "Can not print - press the reload button.";
// Its 15 bytes put the FILE past position 0, because a FILE still at its start is skipped by the
// filter (FileAtItsStartIsSkipped).
const char kLead[] = "%!PS-Adobe-3.0\n";  // a print FILE past its start

// The stand-in viewer's print output: byte i is (i * 31 + 7) & 0xFF.
std::string Pattern(size_t length)
{
    std::string bytes(length, '\0');
    // The values run 7, 38, 69 and so on, wrapping after byte 8 (255) to 30 for byte 9. As 31 is
    // odd, 256 bytes in a row hold every value once, NUL and newline included, so a copy that
    // treats the output as text would show.
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return bytes;
}

// The log lines of the "print" commands the viewer received.
std::string PrintCommandPrefix()
{
    // The closing space ends the command's name, so a longer name that begins with the same
    // letters does not match.
    return "recv 2 data 0 CMD_:" + HexText("print") + " ";
}

// Print tests follow one pattern: note the length of the viewer's log, print, then look at the log
// from that position, at the print FILE and at what is left in the private TMPDIR. The log helpers
// read connection 2, so they serve the first instance of a test.
class HostPrintTest : public HostCommandsTest {
protected:
    void SetUp() override
    {
        HostCommandsTest::SetUp();
        if (HasFatalFailure())
            return;
        // mkdtemp writes the name into this array. The path of a FIFO below it must fit, with its
        // NUL, into the 28-byte field of the print record, so a longer name here takes room from
        // it.
        char pattern[] = "/tmp/tpXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        printTmp_ = pattern;
        // Copied, since the setenv below may invalidate what getenv returned. A null savedTmp_
        // means that TMPDIR was not set, and TearDown then unsets it again.
        if (const char* old = getenv("TMPDIR"))
            savedTmp_ = std::make_unique<std::string>(old);
        setenv("TMPDIR", printTmp_.c_str(), 1);
        // A value inherited from the shell would decide which embedded prints get through; tests
        // that need one set it themselves.
        unsetenv("NETSCAPE_EMBED_PRINT_FIX");
    }

    void TearDown() override
    {
        PluginHostTest::TearDown();
        unsetenv("NETSCAPE_EMBED_PRINT_FIX");
        if (savedTmp_)
            setenv("TMPDIR", savedTmp_->c_str(), 1);
        else
            unsetenv("TMPDIR");
        // rmdir takes an empty directory only, so tests remove what they put there. The name is
        // empty when SetUp ended early, as TearDown runs even then.
        if (!printTmp_.empty())
            rmdir(printTmp_.c_str());
    }

    // Embedded unless asked otherwise.
    tavohost::Instance* Instance(uint16 mode = NP_EMBED) { return HostCommandsTest::Instance(mode); }

    // The instance's document, from a local file.
    void OpenDocument(tavohost::Instance* instance)
    {
        std::string path = viewer_->Dir() + "/doc.pdf";
        std::ofstream(path, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
        ASSERT_EQ(host_->openURL(*instance, "file://" + path), NPERR_NO_ERROR);
        tavohost::Streams& streams = tavohost::streams(*host_);
        ASSERT_TRUE(PumpUntil([&] {
            const tavohost::StreamRecord* r = streams.last();
            return r && r->newStreamCalled;
        }));
        ASSERT_EQ(streams.last()->newStreamResult, NPERR_NO_ERROR);
    }

    tavohost::Instance* EmbeddedWithDocument()
    {
        tavohost::Instance* instance = Instance();
        OpenDocument(instance);
        return instance;
    }

    // The counter gives each target a file of its own, out1, out2 and so on, so a test can hold
    // several.
    std::unique_ptr<tavohost::PrintTarget> File(const std::string& lead = kLead)
    {
        auto target =
            tavohost::PrintTarget::regularFile(viewer_->Dir() + "/out" + std::to_string(++files_), lead);
        EXPECT_NE(target, nullptr);
        return target;
    }

    // Sets how much the viewer writes per print. Tests that do not call this expect 2500 bytes.
    void PrintBytes(size_t length)
    {
        ASSERT_EQ(viewer_->Command("print-bytes " + std::to_string(length)), "ok");
    }

    // The "print" commands that reached the viewer since log line `from`:
    // everything sent before the window size that is sent now.
    size_t PrintsSentSince(tavohost::Instance* instance, size_t from)
    {
        // The window size serves as a barrier: sent after the prints on the same connection, it is
        // logged after them. When its line is there, a missing print command was not sent, so a
        // count of 0 needs no waiting time.
        EXPECT_EQ(instance->setWindow(), NPERR_NO_ERROR);
        std::string barrier = WaitLog("recv 2 data 0 SWIN:.*", from);
        std::vector<std::string> lines = viewer_->LogLines();
        size_t count = 0;
        const std::string prefix = PrintCommandPrefix();
        for (size_t i = from; i < lines.size() && lines[i] != barrier; ++i)
            count += lines[i].compare(0, prefix.size(), prefix) == 0;
        return count;
    }

    // The 144-byte record of the next "print" command after log line `from`.
    std::string PrintRecord(size_t from)
    {
        std::vector<LoggedPart> parts = PartsOfLogLine(WaitLog(PrintCommandPrefix() + ".*", from));
        EXPECT_EQ(parts.size(), 3u);
        if (parts.size() != 3)
            return std::string();
        EXPECT_EQ(parts[1].type, "CMDL");
        EXPECT_EQ(WordAt(parts[1].bytes, 0), 144u);
        return parts[2].bytes;
    }

    std::string printTmp_;
    std::unique_ptr<std::string> savedTmp_;
    int files_ = 0;
};

TEST_F(HostPrintTest, BeforeAnyDocumentOnlyTheStatusLineIsSet)
{
    tavohost::Instance* instance = Instance();
    auto target = File();
    tavohost::PrintResult full = tavohost::printFullPage(*instance, true);
    ASSERT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
    ASSERT_TRUE(tavohost::printWithoutRecord(*instance));

    ASSERT_TRUE(full.delivered);
    EXPECT_FALSE(full.record.print.fullPrint.pluginPrinted);
    ASSERT_EQ(host_->statuses().size(), 3u);
    for (const tavohost::StatusText& status : host_->statuses()) {
        EXPECT_EQ(status.instance, instance->id());
        EXPECT_EQ(status.text, kCannotPrint);
    }
    EXPECT_EQ(PrintsSentSince(instance, 0), 0u);
    EXPECT_TRUE(DirEntries(printTmp_).empty());
    EXPECT_EQ(target->finish(), kLead);
}

// Full-page prints, with and without the browser's record.
struct FullPageCase {
    const char* name;
    // False prints through printWithoutRecord: there is no pluginPrinted to check, and the viewer
    // must be told printOne 0.
    bool withRecord;
    bool printOne;
};
// GoogleTest finds this by argument-dependent lookup and names the case in its messages instead of
// dumping the struct's bytes.
void PrintTo(const FullPageCase& c, std::ostream* os)
{
    *os << c.name;
}


class HostFullPagePrintTest : public HostPrintTest,
                              public ::testing::WithParamInterface<FullPageCase> {};

TEST_P(HostFullPagePrintTest, ViewerPrintsOnItsOwn)
{
    const FullPageCase& c = GetParam();
    tavohost::Instance* instance = Instance(NP_FULL);
    ASSERT_NO_FATAL_FAILURE(OpenDocument(instance));
    size_t from = viewer_->LogCount();
    if (c.withRecord) {
        tavohost::PrintResult result = tavohost::printFullPage(*instance, c.printOne);
        ASSERT_TRUE(result.delivered);
        EXPECT_TRUE(result.record.print.fullPrint.pluginPrinted);
    } else {
        ASSERT_TRUE(tavohost::printWithoutRecord(*instance));
    }

    std::string record = PrintRecord(from);
    // The checks below cover the record without a gap: 4 + 64 + 4 + 28 + 4 + 4 + 36 = 144 bytes.
    ASSERT_EQ(record.size(), 144u);
    EXPECT_EQ(WordAt(record, 0), 144u);
    EXPECT_EQ(record.substr(4, 64), std::string("HxExternalView") + std::string(50, '\0'));
    EXPECT_EQ(WordAt(record, 68), 0x20u);
    EXPECT_EQ(record.substr(72, 28), std::string(28, '\0'));  // no FIFO
    EXPECT_EQ(WordAt(record, 100), 0u);
    EXPECT_EQ(WordAt(record, 104), c.printOne ? 1u : 0u);  // printOne and the reserved half
    EXPECT_EQ(record.substr(108), std::string(36, '\0'));   // window, area and clip
    WaitLog("print-page 2 printone=" + std::string(c.printOne ? "1" : "0"), from);
    EXPECT_TRUE(DirEntries(printTmp_).empty());
    EXPECT_TRUE(host_->statuses().empty());
}

INSTANTIATE_TEST_SUITE_P(, HostFullPagePrintTest,
                         ::testing::Values(FullPageCase{"PrintOne", true, true},
                                           FullPageCase{"WithDialog", true, false},
                                           FullPageCase{"NullRecord", false, false}),
                         [](const ::testing::TestParamInfo<FullPageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HostPrintTest, EmbeddedRecordCarriesTheAreaAndTheFifo)
{
    tavohost::Instance* instance = EmbeddedWithDocument();
    auto target = File();
    NPPrintCallbackStruct platform{};
    platform.type = NP_PRINT;
    platform.fp = target->file();
    NPPrint print{};
    print.mode = NP_EMBED;
    NPWindow& window = print.print.embedPrint.window;
    window = instance->npWindow();
    window.x = 5;
    window.y = 7;
    window.width = 100;
    window.height = 50;
    window.clipRect.left = 2;
    window.clipRect.top = 3;
    window.clipRect.right = 40000;  // above the signed 16-bit range
    window.clipRect.bottom = 65535;
    print.print.embedPrint.platformPrint = &platform;
    size_t from = viewer_->LogCount();
    host_->pluginFuncs().print(instance->npp(), &print);

    std::string record = PrintRecord(from);
    ASSERT_EQ(record.size(), 144u);
    EXPECT_EQ(WordAt(record, 0), 144u);
    EXPECT_EQ(record.substr(4, 64), std::string("HxEmbeddedView") + std::string(50, '\0'));
    EXPECT_EQ(WordAt(record, 68), 0x20u);
    std::string field = record.substr(72, 28);
    size_t end = field.find('\0');
    // The path must end within its 28 bytes, and the rest of the field must be NUL, not left-over
    // memory.
    ASSERT_NE(end, std::string::npos);
    std::string fifo = field.substr(0, end);
    EXPECT_EQ(field.substr(end), std::string(28 - end, '\0'));
    EXPECT_EQ(fifo.compare(0, printTmp_.size() + 1, printTmp_ + "/"), 0) << fifo;
    EXPECT_EQ(WordAt(record, 100), 0u);
    EXPECT_EQ(WordAt(record, 104), 0u);  // printOne and the reserved half
    EXPECT_EQ(WordAt(record, 108), instance->xwindow());
    // Right is 5 + 100 - 1 = 104 and bottom 7 + 50 - 1 = 56, while the clip's edges below pass
    // unchanged.
    EXPECT_EQ(record.substr(112, 16), RectBytes(5, 7, 104, 56));  // inclusive edges
    // Read as signed 16-bit numbers, 40000 and 65535 would arrive as -25536 and -1.
    EXPECT_EQ(record.substr(128, 16), RectBytes(2, 3, 40000, 65535));

    WaitLog("print 2 .* fifo=" + fifo + " .*", from);
    EXPECT_EQ(target->finish(), kLead + Pattern(2500));
    struct stat info;
    EXPECT_NE(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(DirEntries(printTmp_).empty());
}

// The viewer's output reaches the print FILE whole and in order.
struct CopyCase {
    const char* name;
    size_t bytes;
    bool pipe;
};
void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << c.name;
}


class HostPrintCopyTest : public HostPrintTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(HostPrintCopyTest, OutputArrivesExactly)
{
    const CopyCase& c = GetParam();
    setenv("NETSCAPE_EMBED_PRINT_FIX", "1", 1);  // a pipe prints at the first call
    tavohost::Instance* instance = EmbeddedWithDocument();
    PrintBytes(c.bytes);
    auto target = c.pipe ? tavohost::PrintTarget::pipe() : File();
    ASSERT_NE(target, nullptr);
    size_t from = viewer_->LogCount();
    ASSERT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
    // The copy is over when NPP_Print returns.
    EXPECT_TRUE(DirEntries(printTmp_).empty());
    std::string expected = (c.pipe ? std::string() : std::string(kLead)) + Pattern(c.bytes);
    std::string got = target->finish();
    EXPECT_EQ(got.size(), expected.size());
    // Compared as a bool, so that a mismatch does not print up to 400 KiB of binary data; the
    // sizes above give the numbers.
    EXPECT_TRUE(got == expected) << "the output differs";
    WaitLog("print-fifo 2 done written=" + std::to_string(c.bytes), from);
}

// 409617 bytes are far more than the 64 KiB a Linux FIFO holds by default, so the viewer can
// finish only while the plug-in reads, and the odd 17 makes the last block a partial one. Empty
// checks that a writer which closes without a byte still ends the copy.
INSTANTIATE_TEST_SUITE_P(, HostPrintCopyTest,
                         ::testing::Values(CopyCase{"SmallIntoFile", 2500, false},
                                           CopyCase{"SmallIntoPipe", 2500, true},
                                           CopyCase{"LargeIntoFile", 400 * 1024 + 17, false},
                                           CopyCase{"LargeIntoPipe", 400 * 1024 + 17, true},
                                           CopyCase{"Empty", 0, false}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HostPrintTest, InstanceWithoutWidgetCopiesOnTheBrowserLoop)
{
    tavohost::Instance* instance = EmbeddedWithDocument();
    // Moving to a plain window takes the widget away; the ASSERT on it makes sure that this case
    // is really the one tested.
    ASSERT_EQ(instance->showInPlainWindow(host_->page(), 0, 0), NPERR_NO_ERROR);
    ASSERT_EQ(instance->widget(), nullptr);
    auto target = File();
    ASSERT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
    EXPECT_EQ(target->finish(), kLead + Pattern(2500));
    EXPECT_TRUE(DirEntries(printTmp_).empty());
}

TEST_F(HostPrintTest, EmbeddedPrintWithoutPrintFileSendsNothing)
{
    tavohost::Instance* instance = EmbeddedWithDocument();
    NPPrintCallbackStruct platform{};
    platform.type = NP_PRINT;
    platform.fp = nullptr;
    // Both ways to have no FILE: no platform record, and one whose fp is null. The casts give the
    // list a single element type.
    for (void* platformPrint : {static_cast<void*>(nullptr), static_cast<void*>(&platform)}) {
        SCOPED_TRACE(platformPrint ? "no FILE" : "no callback struct");
        NPPrint print{};
        print.mode = NP_EMBED;
        print.print.embedPrint.window = instance->npWindow();
        print.print.embedPrint.platformPrint = platformPrint;
        size_t from = viewer_->LogCount();
        host_->pluginFuncs().print(instance->npp(), &print);
        EXPECT_EQ(PrintsSentSince(instance, from), 0u);
        EXPECT_TRUE(DirEntries(printTmp_).empty());
    }
}

TEST_F(HostPrintTest, FailedWriteEndsTheCopyAndLeavesNothing)
{
    setenv("NETSCAPE_EMBED_PRINT_FIX", "1", 1);  // /dev/full stands at position 0
    tavohost::Instance* instance = EmbeddedWithDocument();
    // The viewer must still be writing when the copy stops; with less it could finish without
    // noticing that its reader left.
    PrintBytes(200 * 1024);  // more than the FIFO holds
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer each write reaches /dev/full and fails at once, during the copy; with one
    // the error could wait until fclose.
    setvbuf(full, nullptr, _IONBF, 0);
    size_t from = viewer_->LogCount();
    ASSERT_TRUE(tavohost::printEmbedded(*instance, full).delivered);
    EXPECT_TRUE(ferror(full));
    fclose(full);
    EXPECT_TRUE(DirEntries(printTmp_).empty());
    // The viewer finds its reader gone.
    WaitLog("print-fifo 2 failed reader-gone .*", from);
}

// A print asked for while a viewer message is handled (the browser's loop
// runs inside the status call made for it) goes through as any other: the
// command is sent at once and the output copied; the FIFO goes afterwards.
TEST_F(HostPrintTest, PrintInsideAViewerMessageIsDelivered)
{
    tavohost::Instance* instance = EmbeddedWithDocument();
    auto target = File();
    bool printed = false;
    host_->events().status = [&](const tavohost::StatusText& status) {
        if (status.text != "printnow" || printed)
            return;
        printed = true;
        EXPECT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
        EXPECT_TRUE(DirEntries(printTmp_).empty());
    };
    size_t from = viewer_->LogCount();
    ASSERT_EQ(viewer_->Command("prc 2 status s:printnow"), "ok");
    ASSERT_TRUE(PumpUntil([&] { return printed; }));
    host_->events().status = nullptr;
    EXPECT_EQ(PrintsSentSince(instance, from), 1u);
    EXPECT_TRUE(DirEntries(printTmp_).empty());
    EXPECT_EQ(target->finish(), kLead + Pattern(2500));
}

// A FIFO that cannot be made: nothing is sent.
TEST_F(HostPrintTest, FifoThatCannotBeMadeSendsNothing)
{
    tavohost::Instance* instance = EmbeddedWithDocument();
    std::string notADirectory = printTmp_ + "/f";
    // A regular file in the place of the directory: nothing can be made below it, not even by
    // root, whom missing permissions would not stop.
    std::ofstream(notADirectory) << "";
    setenv("TMPDIR", notADirectory.c_str(), 1);
    auto target = File();
    size_t from = viewer_->LogCount();
    ASSERT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
    EXPECT_EQ(PrintsSentSince(instance, from), 0u);
    EXPECT_EQ(DirEntries(printTmp_), std::vector<std::string>{"f"});
    EXPECT_EQ(target->finish(), kLead);
    // Otherwise the rmdir in TearDown would find the directory filled.
    unlink(notADirectory.c_str());
}

// The filter on embedded print calls, by the value of NETSCAPE_EMBED_PRINT_FIX.
struct FilterCase {
    const char* name;
    const char* value;  // null: unset
    bool filters;
};
void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}


class HostPrintFilterTest : public HostPrintTest,
                            public ::testing::WithParamInterface<FilterCase> {
protected:
    void SetUp() override
    {
        HostPrintTest::SetUp();
        if (HasFatalFailure())
            return;
        // After the base SetUp, which unsets the variable, and before the instance is made, so
        // that the value is in place whenever the plug-in reads it.
        if (GetParam().value)
            setenv("NETSCAPE_EMBED_PRINT_FIX", GetParam().value, 1);
        instance_ = EmbeddedWithDocument();
        PrintBytes(100);
    }

    // Prints into each FILE in turn; answers which calls reached the viewer.
    std::vector<bool> PrintEach(const std::vector<FILE*>& files)
    {
        std::vector<bool> sent;
        for (FILE* fp : files) {
            size_t from = viewer_->LogCount();
            tavohost::printEmbedded(*instance_, fp);
            sent.push_back(PrintsSentSince(instance_, from) == 1);
            EXPECT_TRUE(DirEntries(printTmp_).empty());
        }
        return sent;
    }

    std::vector<bool> Expected(const std::vector<bool>& filtered)
    {
        // With the filter off just the length of the list matters: {false, false, true} becomes
        // three times true.
        return GetParam().filters ? filtered : std::vector<bool>(filtered.size(), true);
    }

    tavohost::Instance* instance_ = nullptr;
};

TEST_P(HostPrintFilterTest, FileAtItsStartIsSkipped)
{
    auto target = File("");
    EXPECT_EQ(PrintEach({target->file()}), Expected({false}));
    EXPECT_EQ(target->finish(), GetParam().filters ? std::string() : Pattern(100));
}

TEST_P(HostPrintFilterTest, FilePastItsStartPrints)
{
    auto target = File();
    EXPECT_EQ(PrintEach({target->file(), target->file()}), std::vector<bool>(2, true));
    EXPECT_EQ(target->finish(), kLead + Pattern(100) + Pattern(100));
}

TEST_P(HostPrintFilterTest, PipePrintsEveryThirdCall)
{
    auto pipe = tavohost::PrintTarget::pipe();
    ASSERT_NE(pipe, nullptr);
    std::vector<FILE*> calls(7, pipe->file());
    std::vector<bool> sent = PrintEach(calls);
    // The third and sixth calls print, and the seventh shows that the count starts again after a
    // print. The pipe then holds 2 * 100 = 200 bytes, or 700 with the filter off.
    EXPECT_EQ(sent, Expected({false, false, true, false, false, true, false}));
    size_t prints = 0;
    for (bool s : sent)
        prints += s;
    std::string all;
    for (size_t i = 0; i < prints; ++i)
        all += Pattern(100);
    EXPECT_EQ(pipe->finish(), all);
}

TEST_P(HostPrintFilterTest, NewPipeRestartsTheCount)
{
    auto first = tavohost::PrintTarget::pipe();
    auto second = tavohost::PrintTarget::pipe();
    ASSERT_TRUE(first && second);
    FILE* a = first->file();
    FILE* b = second->file();
    // The first b is the third call overall and is skipped, so the count does not run on across
    // pipes. The last a is the third for its pipe and is skipped too, so the count of a was
    // dropped when b came.
    EXPECT_EQ(PrintEach({a, a, b, b, b, a}), Expected({false, false, false, false, true, false}));
}

// Being set does not turn the filter off by itself: "0" and "00" filter like the unset variable,
// "1" does not.
INSTANTIATE_TEST_SUITE_P(, HostPrintFilterTest,
                         ::testing::Values(FilterCase{"Unset", nullptr, true},
                                           FilterCase{"Empty", "", false},
                                           FilterCase{"Zero", "0", true},
                                           FilterCase{"ZeroZero", "00", true},
                                           FilterCase{"One", "1", false}),
                         [](const ::testing::TestParamInfo<FilterCase>& info) {
                             return std::string(info.param.name);
                         });

// While the copy runs, the browser's timers, X events and the viewer's
// messages are served. The test holds a second writer on the FIFO, so the
// copy cannot end before it lets go; it lets go once it has seen all three
// inside the print call.
class HostPrintLoopTest : public HostPrintTest {
protected:
    static void TickProc(XtPointer self, XtIntervalId*) { static_cast<HostPrintLoopTest*>(self)->Tick(); }
    static void EventProc(Widget, XtPointer self, XEvent* event, Boolean*)
    {
        auto* test = static_cast<HostPrintLoopTest*>(self);
        // Copies inPrint_ rather than setting true, so an event that arrives after the print call
        // does not count.
        if (event->type == ClientMessage && event->xclient.message_type == test->probe_)
            test->eventInPrint_ = test->inPrint_;
    }

    // The one FIFO under the test's TMPDIR.
    std::string FindFifo()
    {
        // The FIFO lies in a directory of its own below TMPDIR. A tick can come before both exist;
        // the empty answer then means to look again later.
        std::vector<std::string> dirs = DirEntries(printTmp_);
        if (dirs.size() != 1)
            return std::string();
        std::string dir = printTmp_ + "/" + dirs[0];
        std::vector<std::string> names = DirEntries(dir);
        struct stat info;
        if (names.size() != 1 || lstat((dir + "/" + names[0]).c_str(), &info) != 0 ||
            !S_ISFIFO(info.st_mode))
            return std::string();
        return dir + "/" + names[0];
    }

    void SendProbeEvent()
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = XtWindow(host_->page());
        event.xclient.message_type = probe_;
        event.xclient.format = 32;
        // With no event mask the server sends the event to the client that created the window, so
        // it comes back to this process and has to be read from the X connection by the loop.
        XSendEvent(host_->display(), XtWindow(host_->page()), False, NoEventMask, &event);
        // No reply is awaited, so without the flush the event could stay in Xlib's output buffer.
        XFlush(host_->display());
    }

    bool ViewerDone()
    {
        for (const std::string& line : viewer_->LogLines())
            if (line == "print-fifo 2 done written=2500")
                return true;
        return false;
    }

    // Runs about every 5 ms during the print call. Once the FIFO is there it holds a second writer
    // on it, lets the viewer go on and sends a status and an X event; when these were served and
    // the viewer has written its output, it closes the writer, and the copy can end.
    void Tick()
    {
        if (!inPrint_)
            return;
        timerInPrint_ = true;
        if (writer_ < 0 && !released_) {
            std::string fifo = FindFifo();
            // With O_NONBLOCK the open fails while the FIFO has no reader instead of blocking the
            // loop, and the next tick tries again. O_CLOEXEC keeps the writer out of child
            // programs, which would hold the FIFO open.
            if (!fifo.empty())
                writer_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer_ >= 0) {
                EXPECT_EQ(viewer_->Command("resume 2"), "ok");
                EXPECT_EQ(viewer_->Command("prc 2 status s:duringprint"), "ok");
                SendProbeEvent();
            }
        }
        bool seenAll = statusInPrint_ && eventInPrint_ && ViewerDone();
        // After giveUp_ the writer goes even if something was not seen, so the print call returns
        // and the checks after it tell what was missing.
        if (writer_ >= 0 && (seenAll || std::chrono::steady_clock::now() > giveUp_)) {
            close(writer_);  // the copy may end now
            writer_ = -1;
            released_ = true;
        }
        if (!released_)
            XtAppAddTimeOut(host_->appContext(), 5, TickProc, this);
    }

    Atom probe_ = None;
    bool inPrint_ = false;
    bool timerInPrint_ = false;
    bool eventInPrint_ = false;
    bool statusInPrint_ = false;
    bool released_ = false;
    int writer_ = -1;
    std::chrono::steady_clock::time_point giveUp_;
};

TEST_F(HostPrintLoopTest, TimersEventsAndViewerMessagesAreServedDuringTheCopy)
{
    tavohost::Instance* instance = EmbeddedWithDocument();
    probe_ = XInternAtom(host_->display(), "TAVOLIN_PRINT_PROBE", False);
    // No event mask selects ClientMessage events; the True asks Xt for these nonmaskable ones.
    XtAddEventHandler(host_->page(), NoEventMask, True, EventProc, this);
    host_->events().status = [this](const tavohost::StatusText& status) {
        if (status.text == "duringprint")
            statusInPrint_ = inPrint_;
    };
    auto target = File();
    // The viewer reads the print command only once the second writer is in place.
    ASSERT_EQ(viewer_->Command("pause 2"), "ok");
    giveUp_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(StandinViewer::kTimeoutMs);
    XtAppAddTimeOut(host_->appContext(), 0, TickProc, this);
    // Raised right before the call: the timer above cannot fire until a loop runs, and the print
    // call's is the first.
    inPrint_ = true;
    ASSERT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
    inPrint_ = false;
    host_->events().status = nullptr;
    // Xt removes a handler only if procedure and client data match those it was added with.
    XtRemoveEventHandler(host_->page(), NoEventMask, True, EventProc, this);

    EXPECT_TRUE(timerInPrint_);
    EXPECT_TRUE(statusInPrint_);
    EXPECT_TRUE(eventInPrint_);
    EXPECT_TRUE(released_);
    EXPECT_EQ(target->finish(), kLead + Pattern(2500));
    EXPECT_TRUE(DirEntries(printTmp_).empty());
}

}  // namespace

namespace {

// A viewer that goes away before it writes its output ends the copy: the
// instance is torn down and the print call returns with nothing copied. Should
// the loop not end, a late writer that opens and closes the FIFO lets it go,
// and the test fails.
class HostPrintViewerGoneTest : public HostPrintLoopTest {
protected:
    static void GoneProc(XtPointer self, XtIntervalId*) { static_cast<HostPrintViewerGoneTest*>(self)->Gone(); }

    // Ends the viewer's connection at the first tick, which runs when the print call already
    // serves the loop, then keeps ticking as a watchdog until the call returns or giveUp_ passes.
    void Gone()
    {
        if (!inPrint_)
            return;
        if (!closed_) {
            EXPECT_EQ(viewer_->Command("close 2"), "ok");
            closed_ = true;
        }
        if (std::chrono::steady_clock::now() > giveUp_) {
            std::string fifo = FindFifo();
            int writer = fifo.empty() ? -1 : open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
            rescued_ = true;
            return;
        }
        XtAppAddTimeOut(host_->appContext(), 5, GoneProc, this);
    }

    bool closed_ = false;
    bool rescued_ = false;
};

TEST_F(HostPrintViewerGoneTest, ViewerGoneBeforeItsOutputEndsTheCopy)
{
    tavohost::Instance* instance = EmbeddedWithDocument();
    auto target = File();
    // The viewer never reads the print command: it leaves instead.
    ASSERT_EQ(viewer_->Command("pause 2"), "ok");
    giveUp_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(StandinViewer::kTimeoutMs);
    XtAppAddTimeOut(host_->appContext(), 0, GoneProc, this);
    inPrint_ = true;
    ASSERT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
    inPrint_ = false;

    EXPECT_TRUE(closed_);
    EXPECT_FALSE(rescued_);
    EXPECT_EQ(instance->npp()->pdata, nullptr);  // torn down with its connection
    EXPECT_EQ(target->finish(), kLead);
    EXPECT_TRUE(DirEntries(printTmp_).empty());
}

}  // namespace

namespace {

// The viewer writes all its output, closes its end of the FIFO and drops the
// instance's connection, all before the plug-in reads any of it. The toolkit
// runs the input of the higher descriptor first, so the cases put the FIFO's
// below and above the connection's. What the FIFO holds reaches the print
// FILE either way; a writer that still holds the FIFO when the instance goes
// is not waited for.
struct LeaveCase {
    const char* name;
    bool fifoBelowSocket;
    bool writerLeftOpen;  // the test holds a writer of its own on the FIFO
};
void PrintTo(const LeaveCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostPrintViewerLeavesTest : public HostPrintLoopTest,
                                  public ::testing::WithParamInterface<LeaveCase> {
protected:
    void TearDown() override
    {
        Release();
        if (writer_ >= 0)
            close(writer_);
        HostPrintLoopTest::TearDown();
    }

    static void LeaveProc(XtPointer self, XtIntervalId*)
    {
        static_cast<HostPrintViewerLeavesTest*>(self)->Leave();
    }

    void Leave()
    {
        if (!inPrint_)
            return;
        std::string fifo = FindFifo();
        ASSERT_FALSE(fifo.empty());
        for (const auto& entry : OpenDescriptors()) {
            if (entry.second == fifo)
                fifoFd_ = entry.first;
        }
        if (GetParam().writerLeftOpen) {
            writer_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(writer_, 0);
        }
        // No pump: the plug-in reads nothing until this returns.
        viewer_->WaitLog("print-fifo 2 done written=2500");
        EXPECT_EQ(viewer_->Command("close 2"), "ok");
        left_ = true;
    }

    // Takes every free descriptor up to one above the highest open now.
    void TakeLowDescriptors()
    {
        const int highest = OpenDescriptors().rbegin()->first;
        for (int fd = -1; fd <= highest;) {
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            taken_.push_back(fd);
        }
    }

    void Release()
    {
        for (int fd : taken_)
            close(fd);
        taken_.clear();
    }

    static std::vector<int> Sockets(const std::map<int, std::string>& fds)
    {
        std::vector<int> sockets;
        for (const auto& entry : fds) {
            if (entry.second.compare(0, 7, "socket:") == 0)
                sockets.push_back(entry.first);
        }
        return sockets;
    }

    std::vector<int> taken_;
    int fifoFd_ = -1;
    bool left_ = false;
};

TEST_P(HostPrintViewerLeavesTest, OutputWrittenBeforeTheViewerLeftIsCopied)
{
    const LeaveCase& c = GetParam();
    // Below: the connection is made above every descriptor that is then
    // given back for the FIFO. Above: the FIFO comes after every one open.
    if (c.fifoBelowSocket) {
        ASSERT_NO_FATAL_FAILURE(TakeLowDescriptors());
    }
    const std::map<int, std::string> before = OpenDescriptors();
    tavohost::Instance* instance = EmbeddedWithDocument();
    const std::vector<int> instanceSockets = Sockets(NewDescriptors(before, OpenDescriptors()));
    ASSERT_FALSE(instanceSockets.empty());
    auto target = File();
    if (c.fifoBelowSocket) {
        Release();
    } else {
        ASSERT_NO_FATAL_FAILURE(TakeLowDescriptors());
    }

    XtAppAddTimeOut(host_->appContext(), 0, LeaveProc, this);
    inPrint_ = true;
    ASSERT_TRUE(tavohost::printEmbedded(*instance, target->file()).delivered);
    inPrint_ = false;
    Release();

    ASSERT_TRUE(left_);
    ASSERT_GE(fifoFd_, 0);
    if (c.fifoBelowSocket)
        EXPECT_LT(fifoFd_, instanceSockets.front());
    else
        EXPECT_GT(fifoFd_, instanceSockets.back());
    // Torn down with its connection, inside the print call or after it.
    EXPECT_TRUE(PumpUntil([&] { return instance->npp()->pdata == nullptr; }));
    std::string got = target->finish();
    EXPECT_EQ(got.size(), sizeof kLead - 1 + 2500);
    EXPECT_TRUE(got == kLead + Pattern(2500)) << "the output differs";
    EXPECT_TRUE(DirEntries(printTmp_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    , HostPrintViewerLeavesTest,
    ::testing::Values(LeaveCase{"FifoBelowTheConnection", true, false},
                      LeaveCase{"FifoAboveTheConnection", false, false},
                      LeaveCase{"WriterLeftOpenFifoBelow", true, true},
                      LeaveCase{"WriterLeftOpenFifoAbove", false, true}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

}  // namespace
