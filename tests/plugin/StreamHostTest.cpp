// Documents reaching the stand-in viewer through the host, the plug-in and
// real HTTP: nginx for well-behaved byte ranges, the scripted server for
// range answers whose bodies begin with "Content-Range: bytes" text.
#include "PluginHostFixture.h"

#include <gmock/gmock.h>

#include "Descriptors.h"
#include "HostStreams.h"
#include "HttpServer.h"
#include "Runtime.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace {

using tavohost::ByteRange;

// Folds the bytes into 64 bits with FNV-1a and prints them as 16 lower-case hex digits, so that
// the tests can compare a document with the "fnv1a64" word of the viewer's reports. Leading zeros
// are kept, since the comparison is one of strings.
std::string Fnv1a64(const std::string& bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    // The unsigned type matters: a char of 0xE9 that is signed would be widened to
    // 0xFFFFFFFFFFFFFFE9 and flip the upper bits of the hash as well.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // Sixteen digits and the terminating NUL.
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Repeatable test data without a stored file. Each byte depends on the sum of its index and the
// seed alone, so another seed gives the same sequence shifted: Pattern(n, 3) begins with what
// Pattern(n, 1) has from index 2 on.
std::string Pattern(size_t size, unsigned seed = 1)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return bytes;
}

// The "key=value" words of a viewer answer or log line.
std::map<std::string, std::string> Fields(const std::string& line)
{
    // Splits at white space, so a value holding a space is cut there. Words without "=" are passed
    // over, and when a key comes twice the later value stays.
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        // The first "=" divides the word, so a value may contain more of them. "path=" gives an
        // empty value under "path", which the test of a failed fetch relies on.
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

// Base of the tests here: a host with one plug-in instance, the host's record of its streams, and
// helpers that give the viewer commands and read its answers. A test calls Start first, opens a
// URL, then pumps the host's loop until the viewer or the host shows the expected state.
class StreamHostTest : public PluginHostTest {
protected:
    // A failed ASSERT in here leaves just this function, not the test that called it, so instance_
    // may still be null afterwards.
    void Start(int minor = 14, uint16 mode = NP_FULL)
    {
        // Set ahead of Initialize, so that the plug-in already meets this minor version when it
        // starts. The tests choose it because it decides whether range lists are held back.
        host_->setBrowserVersion(0, static_cast<unsigned char>(minor));
        ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
        tavohost::InstanceOptions options;
        options.mode = mode;
        instance_ = NewInstance(options);
        ASSERT_NE(instance_, nullptr);
        ASSERT_EQ(instance_->newResult(), NPERR_NO_ERROR);
    }

    // Looked up through the host on each call, so the helpers keep no pointer to it.
    tavohost::Streams& Streams() { return tavohost::streams(*host_); }

    // The viewer's report of a stream ("doc" command); empty while it has none.
    std::map<std::string, std::string> Query(const std::string& stream, int conn = 2)
    {
        const std::string answer = viewer_->Command("doc " + std::to_string(conn) + " " + stream);
        return answer.compare(0, 3, "ok ") == 0 ? Fields(answer) : std::map<std::string, std::string>();
    }
    std::map<std::string, std::string> Doc(const std::string& stream, int conn = 2)
    {
        // Records a failure for an unknown stream but still returns, with an empty map. A number
        // read from that map would be parsed from an empty string, which makes std::stol and
        // std::stoul throw; wait until the viewer has announced the stream before polling with
        // this.
        auto fields = Query(stream, conn);
        EXPECT_FALSE(fields.empty()) << "the viewer has no stream " << stream;
        return fields;
    }

    // Serves the loop until the viewer holds the whole stream.
    bool WaitComplete(const std::string& stream, int conn = 2)
    {
        // Query is used instead of Doc because the stream may not be there yet. Indexing the
        // temporary map then yields an empty string, which counts as not complete, and the pumping
        // goes on.
        return PumpUntil([&] { return Query(stream, conn)["complete"] == "1"; });
    }

    // The host's inputs and X events without its timers: the viewer's
    // messages are served while the host writes no stream data.
    StandinViewer::Pump PumpInputs()
    {
        return [this] {
            XtAppContext app = host_->appContext();
            // Timers are masked out of what is pending. XtAppProcessEvent blocks when nothing of
            // the requested kinds is waiting, hence the test of the mask before the call.
            const XtInputMask pending = XtAppPending(app) & (XtIMXEvent | XtIMAlternateInput);
            if (pending)
                XtAppProcessEvent(app, pending);
        };
    }

    // Everything the viewer sent so far has been handled by the plug-in.
    void ViewerSync(int conn = 2, bool inputsOnly = false)
    {
        // With inputsOnly the wait runs on PumpInputs, so the download stands still while the
        // plug-in works through the viewer's messages. Use it where a test depends on how much of
        // the document has arrived.
        const std::string answer = viewer_->Command("gsti " + std::to_string(conn),
                                                    StandinViewer::kTimeoutMs,
                                                    inputsOnly ? PumpInputs() : Pump());
        ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
    }

    // Sends one list of ranges on connection 2, for example "read 2 owner:docstream 1000:100
    // 5000:100". The answer comes from the viewer; a test that looks at the browser's requests
    // next has to sync or pump first.
    void Read(const std::string& stream, const std::vector<ByteRange>& ranges)
    {
        std::ostringstream command;
        command << "read 2 " << stream;
        for (const ByteRange& range : ranges)
            command << ' ' << range.offset << ':' << range.length;
        ASSERT_EQ(viewer_->Command(command.str()), "ok");
    }

    // Number of ranges in each request the browser got, in the order recorded, which shows how a
    // list was divided into batches.
    std::vector<size_t> ReadSizes()
    {
        std::vector<size_t> sizes;
        for (const tavohost::ReadRequest& read : Streams().readRequests())
            sizes.push_back(read.ranges.size());
        return sizes;
    }

    // The viewer's id of the stream last announced for `url`.
    std::string AnnouncedId(const std::string& url, size_t from = 0)
    {
        // The URL becomes part of a regular expression as it is, so it should hold no characters
        // such as "+" or "?" that have a meaning there.
        const std::string line = WaitLog("sopn 2 [0-9]+ owner=[^ ]* url=" + url + " .*", from);
        // The id starts after the seven characters of "sopn 2 " and runs to the next space: in
        // "sopn 2 15 owner=..." that space is at index 9, which leaves "15". No matching line
        // gives an empty id.
        return line.empty() ? "" : line.substr(7, line.find(' ', 7) - 7);
    }

    // Null until Start has made the instance; the tests dereference it when they open a URL.
    tavohost::Instance* instance_ = nullptr;
};

// ---- Well-behaved ranges ----

TEST_F(StreamHostTest, FullPageDocumentReadByRangesArrivesWhole)
{
    // The viewer asks for the whole document in ranges while the linear download is still at its
    // start. The test then follows the request lists to the browser, the bytes back to the viewer,
    // and the HTTP requests in the log of nginx.
    NginxServer nginx;
    const std::string bytes = Pattern(3 * 1024 * 1024 + 517, 11);
    nginx.WriteFile("doc.pdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    // With minor version 10 the lists go to the browser at once; a later version would hold them
    // back until requested data arrives or the download has passed them.
    Start(10);
    const std::string url = nginx.Url("doc.pdf");
    ASSERT_EQ(host_->openURL(*instance_, url), NPERR_NO_ERROR);
    // The requests are handled while the linear download has barely begun.
    ASSERT_TRUE(PumpUntil([&] { return Streams().last()->newStreamCalled; }));
    viewer_->WaitLog("sopn 2 [0-9]+ owner=docstream url=" + url + " .* length=" +
                         std::to_string(bytes.size()) + " mode=2",
                     StandinViewer::kTimeoutMs, PumpInputs());

    // Every byte asked for, in ranges of 20000: two requests of 100 ranges
    // and one of the rest.
    std::vector<ByteRange> ranges;
    for (size_t at = 0; at < bytes.size(); at += 20000)
        ranges.push_back({static_cast<int32>(at), static_cast<uint32>(std::min<size_t>(20000, bytes.size() - at))});
    // The document has 3145728 + 517 = 3146245 bytes: 157 full ranges reach 3140000, and the 158th
    // takes the remaining 6245.
    ASSERT_EQ(ranges.size(), 158u);
    Read("owner:docstream", ranges);
    ViewerSync(2, true);
    EXPECT_EQ(ReadSizes(), (std::vector<size_t>{100, 58}));
    // Checks the premise of the test. If most of the file had already come in by the linear
    // download, a complete document would say little about the ranges.
    ASSERT_LT(std::stoul(Doc("owner:docstream")["received"]), bytes.size() / 2);
    ASSERT_TRUE(WaitComplete("owner:docstream"));
    auto doc = Doc("owner:docstream");
    EXPECT_EQ(doc["size"], std::to_string(bytes.size()));
    EXPECT_EQ(doc["fnv1a64"], Fnv1a64(bytes));

    std::vector<ByteRange> asked;
    for (const tavohost::ReadRequest& read : Streams().readRequests())
        asked.insert(asked.end(), read.ranges.begin(), read.ranges.end());
    // Joined together, the batches must equal the viewer's list, so a range lost, repeated or
    // moved at a batch boundary shows up here.
    EXPECT_EQ(asked, ranges);
    // The ranges of each request follow each other: one HTTP request each.
    size_t answered = 0;
    EXPECT_TRUE(PumpUntil([&] {
        // The whole log is counted again on each poll, so the count has to start over or earlier
        // entries would be added repeatedly. It lives outside the lambda for the failure message.
        answered = 0;
        for (const auto& entry : nginx.AccessLog())
            answered += !entry.range.empty() && entry.status == 206;
        return answered == Streams().readRequests().size();
    })) << answered;
}

// A minor version and whether the browser should have received no read request by the time the
// viewer's lists have been handled.
struct HoldCase {
    int minor;
    bool heldBack;
};

class RangeBridgeTest : public StreamHostTest, public ::testing::WithParamInterface<HoldCase> {};

// The lone-range split and the batches of a long list, sent at once or held
// back until the first requested data arrives.
TEST_P(RangeBridgeTest, ListsAreSplitBatchedAndPerhapsHeldBack)
{
    NginxServer nginx;
    const std::string bytes = Pattern(4 * 1024 * 1024, 5);
    nginx.WriteFile("doc.pdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    Start(GetParam().minor);
    Streams().setMaxWrite(1024);  // the linear download takes many turns of the loop
    const std::string url = nginx.Url("doc.pdf");
    ASSERT_EQ(host_->openURL(*instance_, url), NPERR_NO_ERROR);
    // The stream begins; then only the viewer's messages are served until
    // its requests have been handled, so that no more data arrives meanwhile.
    ASSERT_TRUE(PumpUntil([&] { return Streams().last()->newStreamCalled; }));
    viewer_->WaitLog("sopn 2 [0-9]+ owner=docstream .*", StandinViewer::kTimeoutMs, PumpInputs());

    // Far ahead of the throttled download. The 250 ranges of the second list begin at 3600000 and
    // end at 4099000, still inside the 4194304 bytes of the document.
    const int32 lone = 3000000;
    Read("owner:docstream", {{lone, 500000}});
    std::vector<ByteRange> many;
    for (int i = 0; i < 250; ++i)
        many.push_back({lone + 600000 + i * 2000, 1000});
    Read("owner:docstream", many);
    ViewerSync(2, true);
    // No requested byte may have arrived yet. Had the download reached the lone range, its data
    // would have released the lists and the next check would prove nothing.
    ASSERT_LT(std::stol(Doc("owner:docstream")["received"]), lone);
    EXPECT_EQ(Streams().readRequests().empty(), GetParam().heldBack);
    // Held back or not, the lists go once the download has passed them; it
    // no longer needs to take many turns of the loop.
    Streams().setMaxWrite(0);

    // One request for the lone range, split into two halves, and three for the 250 others: 100,
    // 100 and 50.
    ASSERT_TRUE(PumpUntil([&] { return Streams().readRequests().size() == 4; }));
    const auto& reads = Streams().readRequests();
    EXPECT_EQ(reads[0].ranges, (std::vector<ByteRange>{{lone, 250000}, {lone + 250000, 250000}}));
    EXPECT_EQ(ReadSizes(), (std::vector<size_t>{2, 100, 100, 50}));
    std::vector<ByteRange> batched;
    // Starts at 1 because the first request belongs to the lone range.
    for (size_t i = 1; i < reads.size(); ++i)
        batched.insert(batched.end(), reads[i].ranges.begin(), reads[i].ranges.end());
    EXPECT_EQ(batched, many);
    size_t answered = 0;
    EXPECT_TRUE(PumpUntil([&] {
        answered = 0;
        for (const auto& entry : nginx.AccessLog())
            answered += !entry.range.empty() && entry.status == 206;
        // The ranges of the long list are 1000 bytes long and 2000 apart, so none touches the next
        // and each takes an HTTP request of its own: 250 and one for the lone range.
        return answered == 251;  // the two halves of the lone range are one HTTP request
    })) << answered;
}

// Versions 10 and 11 lie on either side of the change in behaviour.
INSTANTIATE_TEST_SUITE_P(MinorVersions, RangeBridgeTest,
                         ::testing::Values(HoldCase{10, false}, HoldCase{11, true}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             return "Minor" + std::to_string(info.param.minor);
                         });

// A read of bytes the download has passed, or asked for once it has ended,
// is sent at once whatever the browser's version; one ahead of the download
// waits on newer browsers until requested data arrives.
enum class ReadWhen { Passed, Ended };

struct LateRead {
    int minor;
    ReadWhen when;
};

class LateReadTest : public StreamHostTest, public ::testing::WithParamInterface<LateRead> {};

TEST_P(LateReadTest, ReadIsAnswered)
{
    NginxServer nginx;
    const std::string bytes = Pattern(4 * 1024 * 1024, 7);
    nginx.WriteFile("doc.pdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const LateRead c = GetParam();
    Start(c.minor);
    if (c.when == ReadWhen::Passed)
        Streams().setMaxWrite(1024);  // the download takes many turns of the loop
    const std::string url = nginx.Url("doc.pdf");
    ASSERT_EQ(host_->openURL(*instance_, url), NPERR_NO_ERROR);
    // Waits for the viewer to announce the document, which the polling with Doc below requires.
    const std::string id = AnnouncedId(url);
    ASSERT_FALSE(id.empty());

    int32 offset = 2000000;
    if (c.when == ReadWhen::Passed) {
        // Well past the bytes 1000 to 1499 that are read later, so that read lies behind the
        // download.
        ASSERT_TRUE(PumpUntil([&] { return std::stol(Doc("owner:docstream")["received"]) > 200000; }));
        // Beyond the document's end: ahead of the download for good.
        Read("owner:docstream", {{static_cast<int32>(bytes.size() + 4096), 100}});
        ViewerSync(2, true);
        // Version 14 keeps this list waiting and version 10 sends it. On version 14 the later read
        // therefore also shows that a waiting list does not block one the download has passed.
        EXPECT_EQ(Streams().readRequests().size(), c.minor > 10 ? 0u : 1u);
        offset = 1000;
    } else {
        ASSERT_TRUE(WaitComplete("owner:docstream"));
    }
    // Counted here rather than taken as zero, because version 10 has already sent the read beyond
    // the end: its count goes from 1 to 2, that of version 14 from 0 to 1.
    const size_t asked = Streams().readRequests().size();
    // The linear download may have logged a push at the same offset before, so the search for the
    // answer starts behind the present end of the log.
    const size_t from = viewer_->LogCount();
    Read("owner:docstream", {{offset, 500}});
    ViewerSync(2, true);
    ASSERT_EQ(Streams().readRequests().size(), asked + 1);
    EXPECT_EQ(Streams().readRequests().back().ranges,
              (std::vector<ByteRange>{{offset, 250}, {offset + 250, 250}}));
    const std::string push = WaitLog("push 2 " + id + " offset=" + std::to_string(offset) + " .*", from);
    // The lone range of 500 went out as two halves, and the first push at its offset brings just
    // the first half.
    EXPECT_EQ(Fields(push)["length"], "250");
}

INSTANTIATE_TEST_SUITE_P(
    MinorVersions, LateReadTest,
    ::testing::Values(LateRead{10, ReadWhen::Passed}, LateRead{14, ReadWhen::Passed},
                      LateRead{10, ReadWhen::Ended}, LateRead{14, ReadWhen::Ended}),
    [](const ::testing::TestParamInfo<LateRead>& info) {
        return std::string(info.param.when == ReadWhen::Passed ? "Passed" : "Ended") + "Minor" +
               std::to_string(info.param.minor);
    });

// A list that arrives while held-back reads are being released, inside the
// browser's loop run by the release's own range read, is asked for too.
TEST_F(StreamHostTest, ReadArrivingDuringTheReleaseIsAskedFor)
{
    NginxServer nginx;
    const std::string bytes = Pattern(4 * 1024 * 1024, 9);
    nginx.WriteFile("doc.pdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    const int32 ahead = 3000000, inside = 3500000;
    bool released = false;
    HookRequestRead([&](NPStream* stream, NPByteRange* ranges) {
        const NPError result = BrowserRequestRead(stream, ranges);
        if (ranges && ranges->offset == ahead && !released) {
            released = true;
            Read("owner:docstream", {{inside, 1000}});
            ViewerSync(2, true);
        }
        return result;
    });
    Start(14);
    Streams().setMaxWrite(1024);  // the download takes many turns of the loop
    const std::string url = nginx.Url("doc.pdf");
    ASSERT_EQ(host_->openURL(*instance_, url), NPERR_NO_ERROR);
    ASSERT_FALSE(AnnouncedId(url).empty());
    ASSERT_TRUE(PumpUntil([&] { return std::stol(Doc("owner:docstream")["received"]) > 100000; }));
    // Ahead of the download: held back.
    Read("owner:docstream", {{ahead, 1000}});
    ViewerSync(2, true);
    ASSERT_TRUE(Streams().readRequests().empty());
    // Passed by the download: asked for at once; its answer is the first
    // requested data, which releases the list held back.
    Read("owner:docstream", {{1000, 500}});
    ASSERT_TRUE(PumpUntil([&] { return released; }));
    Streams().setMaxWrite(0);
    ASSERT_TRUE(WaitComplete("owner:docstream"));
    ASSERT_TRUE(PumpUntil([&] { return Streams().readRequests().size() == 3; }));
    EXPECT_EQ(Streams().readRequests()[1].ranges, (std::vector<ByteRange>{{ahead, 500}, {ahead + 500, 500}}));
    EXPECT_EQ(Streams().readRequests()[2].ranges, (std::vector<ByteRange>{{inside, 500}, {inside + 500, 500}}));
}

// ---- Files ----

TEST_F(StreamHostTest, EmbeddedDocumentIsHandedOverAsAFile)
{
    NginxServer nginx;
    const std::string bytes = Pattern(70000, 3);
    nginx.WriteFile("doc.pdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    // Embedded mode makes the plug-in take the document as a file instead of a seekable stream,
    // which the type checked below confirms.
    Start(14, NP_EMBED);
    const std::string url = nginx.Url("doc.pdf");
    ASSERT_EQ(host_->openURL(*instance_, url), NPERR_NO_ERROR);
    const std::string line = WaitLog("file 2 1 kind=FOPN .*");
    auto file = Fields(line);
    EXPECT_EQ(file["owner"], "docstream");
    EXPECT_EQ(file["url"], url);
    EXPECT_EQ(file["size"], std::to_string(bytes.size()));
    EXPECT_EQ(file["fnv1a64"], Fnv1a64(bytes));
    ASSERT_NE(Streams().last(), nullptr);
    EXPECT_EQ(Streams().last()->type, NP_ASFILE);
    // The path the viewer gets is the one the host saved the document under, so the plug-in passes
    // on the browser's file and makes no copy of its own.
    EXPECT_EQ(file["path"], Streams().last()->asFilePath);
    // The viewer must not have been told of a document stream as well, since the file takes its
    // place.
    for (const std::string& logged : viewer_->LogLines())
        EXPECT_NE(logged.compare(0, 7, "sopn 2 "), 0) << logged;
}

// A full-page instance would read a PDF by ranges; the forms type makes the plug-in ask for a file
// even so. The log shows it under the kind FOpL, not the FOPN of a document.
TEST_F(StreamHostTest, FormsDataGoesOutAsALocalFile)
{
    NginxServer nginx;
    nginx.AddType("fdf", "application/vnd.fdf");
    const std::string bytes = "%FDF-1.2\n" + Pattern(1000);
    nginx.WriteFile("form.fdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    Start(14, NP_FULL);
    ASSERT_EQ(host_->openURL(*instance_, nginx.Url("form.fdf")), NPERR_NO_ERROR);
    auto file = Fields(WaitLog("file 2 1 kind=FOpL .*"));
    EXPECT_EQ(file["owner"], "docstream");
    EXPECT_EQ(file["fnv1a64"], Fnv1a64(bytes));
    EXPECT_EQ(Streams().last()->type, NP_ASFILE);
}

// The browser could not save the embedded document (its download broke off),
// so the plug-in fetches it again into a file of its own, from a server that
// gives no length (a chunked answer). Ended normally, that stream is handed
// over whole when the browser ends it; broken off as well, nothing is handed
// over, no file is kept and the document is not fetched once more.
struct RefetchCase {
    const char* name;
    size_t closedEarly;  // answers cut short: the first load's only, or every one
    bool handedOver;
};

void PrintTo(const RefetchCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefetchWithoutLengthTest : public StreamHostTest,
                                 public ::testing::WithParamInterface<RefetchCase> {};

TEST_P(RefetchWithoutLengthTest, FileIsHandedOverOnlyWhenTheStreamEndsNormally)
{
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    const std::string bytes = Pattern(500, 4);
    ScriptedHttpServer::Route route;
    route.body = bytes;
    route.contentType = "application/pdf";
    route.acceptRanges = false;
    route.chunkSize = 100;
    route.closeAfter = 250;
    route.closedEarly = GetParam().closedEarly;
    server.Set("/doc.pdf", route);
    Start(14, NP_EMBED);
    Streams().setMaxWrite(100);  // the document comes in several writes
    const std::string url = server.Url("doc.pdf");
    ASSERT_EQ(host_->openURL(*instance_, url), NPERR_NO_ERROR);
    ASSERT_TRUE(PumpUntil([&] { return Streams().records().size() == 2 && Streams().last()->finished; }));
    const tavohost::StreamRecord& first = Streams().records()[0];
    EXPECT_TRUE(first.asFileNull);
    const tavohost::StreamRecord& again = Streams().records()[1];
    EXPECT_EQ(again.url, url);
    EXPECT_EQ(again.end, 0u);
    EXPECT_GT(again.writeCalls, 1);
    EXPECT_EQ(again.reason, GetParam().handedOver ? NPRES_DONE : NPRES_NETWORK_ERR);

    if (GetParam().handedOver) {
        auto file = Fields(WaitLog("file 2 1 kind=FOPN .*"));
        EXPECT_EQ(file["owner"], "docstream");
        EXPECT_EQ(file["url"], url);
        EXPECT_EQ(file["size"], std::to_string(bytes.size()));
        EXPECT_EQ(file["fnv1a64"], Fnv1a64(bytes));
    }
    host_->pump(300);
    ViewerSync();
    const auto lines = viewer_->LogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.compare(0, 7, "file 2 ") == 0; }),
              GetParam().handedOver ? 1 : 0);
    EXPECT_EQ(server.RequestCount(), 2u);
    if (!GetParam().handedOver) {
        for (const std::string& target : Targets(OpenDescriptors()))
            EXPECT_NE(target.compare(0, 10, "/tmp/tmpqv"), 0) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RefetchWithoutLengthTest,
    ::testing::Values(RefetchCase{"Normally", 1, true},
                      RefetchCase{"InError", std::string::npos, false}),
    [](const ::testing::TestParamInfo<RefetchCase>& info) { return std::string(info.param.name); });

// ---- Bodies that begin with Content-Range text ----

class RecoveryTest : public StreamHostTest {
protected:
    // A document of 300000 bytes, all in the viewer from the linear download;
    // range answers are bodies of the route's kind.
    void Loaded(const std::string& rangeBody = "")
    {
        ASSERT_TRUE(server_.Ok()) << server_.Error();
        ScriptedHttpServer::Route route;
        route.body = bytes_;
        route.contentType = "application/pdf";
        route.onRange = ScriptedHttpServer::RangeAnswer::ContentRangeBody;
        route.rangeBody = rangeBody;
        server_.Set("/doc.pdf", route);
        Start(10);
        url_ = server_.Url("doc.pdf");
        ASSERT_EQ(host_->openURL(*instance_, url_), NPERR_NO_ERROR);
        // The viewer holds the full document before any range is asked for, so a checksum that
        // still matches later shows that no broken body was written into it.
        ASSERT_TRUE(WaitComplete("owner:docstream"));
        id_ = AnnouncedId(url_);
    }

    // Leaves out requests without a range, such as the linear download itself.
    std::vector<std::string> RangeHeaders()
    {
        std::vector<std::string> ranges;
        for (const auto& request : server_.Requests()) {
            if (!request.range.empty())
                ranges.push_back(request.range);
        }
        return ranges;
    }

    ScriptedHttpServer server_;
    const std::string bytes_ = Pattern(300000, 9);
    std::string url_;
    std::string id_;
};

TEST_F(RecoveryTest, BrokenRangeAnswersAreDroppedAndTheWholeFileAskedFor)
{
    Loaded();
    const size_t from = viewer_->LogCount();
    // Two ranges are pending. Each answer is dropped and counts one off, and the last of them
    // makes the plug-in ask for bytes 0 to 299999 in a second request.
    Read("owner:docstream", {{1000, 100}, {5000, 100}});
    ASSERT_TRUE(PumpUntil([&] { return Streams().readRequests().size() == 2; }));
    EXPECT_EQ(Streams().readRequests()[1].ranges, (std::vector<ByteRange>{{0, 300000}}));
    // The whole-file answer is pushed without its header, from offset 0 on.
    const std::string push = WaitLog("push 2 " + id_ + " offset=0 .*", from);
    EXPECT_EQ(Fields(push)["total"], "300000");
    ASSERT_TRUE(PumpUntil([&] { return RangeHeaders().size() == 3; }));
    // The two ranges of the read are fetched at once.
    EXPECT_THAT(RangeHeaders(),
                ::testing::UnorderedElementsAre("bytes=1000-1099", "bytes=5000-5099", "bytes=0-299999"));
    // The whole-file answer overwrites data the viewer already has, so the checksum is taken once
    // the host has nothing left to deliver.
    ASSERT_TRUE(PumpUntil([&] { return !Streams().busy(); }));
    auto doc = Doc("owner:docstream");
    EXPECT_EQ(doc["complete"], "1");
    EXPECT_EQ(doc["fnv1a64"], Fnv1a64(bytes_));
    // The stream survives this recovery, unlike the one whose header has no usable data after it.
    EXPECT_EQ(doc["closed"], "0");

    // From now on range lists are not sent to the browser.
    Read("owner:docstream", {{7000, 100}, {9000, 100}});
    // Without the sync the count below would also hold simply because the read had not been
    // handled yet.
    ViewerSync();
    EXPECT_EQ(Streams().readRequests().size(), 2u);
}

// A body the server gives to each range request, and what the plug-in is expected to make of it.
struct BrokenBody {
    const char* name;
    const char* body;
    bool refetch;  // the whole file is asked for and the stream ends
};

class BrokenBodyTest : public RecoveryTest, public ::testing::WithParamInterface<BrokenBody> {};

TEST_P(BrokenBodyTest, HeaderWithoutUsableData)
{
    Loaded(GetParam().body);
    Read("owner:docstream", {{1000, 100}, {5000, 100}});
    ViewerSync();
    if (GetParam().refetch) {
        ASSERT_TRUE(PumpUntil([&] { return Streams().readRequests().size() == 2; }));
        EXPECT_EQ(Streams().readRequests()[1].ranges, (std::vector<ByteRange>{{0, 300000}}));
        // The chunk that asked answered -1: the browser ended the stream.
        WaitLog("sclo 2 " + id_ + " reason=1 .*");
        ASSERT_TRUE(PumpUntil([&] { return Streams().last()->finished; }));
        EXPECT_EQ(Streams().last()->reason, NPRES_NETWORK_ERR);
    } else {
        // The header promises 1000 bytes and the body brings 5. The second body counts the first
        // off, from two pending to one, but does not end itself, so the count stays above zero and
        // no whole-file request follows.
        ASSERT_TRUE(PumpUntil([&] { return RangeHeaders().size() == 2 && !Streams().busy(); }));
        EXPECT_EQ(Streams().readRequests().size(), 1u);
        EXPECT_FALSE(Streams().last()->finished);
    }
    // In either case the bytes loaded before the broken answers must be unchanged.
    EXPECT_EQ(Doc("owner:docstream")["fnv1a64"], Fnv1a64(bytes_));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BrokenBodyTest,
    ::testing::Values(
        BrokenBody{"NumbersMissing", "Content-Range: bytes unknown\r\n\r\nsome bytes", true},
        BrokenBody{"OnlyTheHeader", "Content-Range: bytes 1000-1099/300000", true},
        BrokenBody{"NoDataAfterIt", "Content-Range: bytes 1000-1099/300000\r\n\r\n", true},
        // Each body stops short of its last byte: the next one starts over.
        BrokenBody{"BodiesThatNeverEnd", "Content-Range: bytes 1000-1999/300000\r\n\r\nshort", false}),
    [](const ::testing::TestParamInfo<BrokenBody>& info) { return std::string(info.param.name); });

// ---- The window gone ----

TEST_F(StreamHostTest, DataForAVanishedWindowReloadsThePage)
{
    NginxServer nginx;
    const std::string bytes = Pattern(50000, 2);
    nginx.WriteFile("doc.pdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    Start(14);
    const std::string url = nginx.Url("doc.pdf");
    // The window goes before the document is opened, so the first data for it finds no window. The
    // plug-in then has the page loaded again and refuses the chunk, which ends the stream with a
    // network error.
    instance_->destroyWidget();
    ASSERT_EQ(host_->openURL(*instance_, url), NPERR_NO_ERROR);
    ASSERT_TRUE(PumpUntil([&] { return !host_->navigations().empty(); }));
    const tavohost::Navigation& reload = host_->navigations()[0];
    EXPECT_EQ(reload.url, url);
    EXPECT_EQ(reload.target, "_current");
    ASSERT_TRUE(PumpUntil([&] { return Streams().last()->finished; }));
    EXPECT_EQ(Streams().last()->reason, NPRES_NETWORK_ERR);
    // The failing stream was itself opened as seekable: its type was settled before the data
    // showed that the window was missing.
    EXPECT_EQ(Streams().last()->type, NP_SEEK);

    // The reloaded page's stream is taken whole; the one after is seekable again.
    const uint16 expected[] = {NP_ASFILE, NP_SEEK};
    // The mark belongs to the URL, not to the instance, so a new page sees it. The first stream
    // uses it up and gets NP_ASFILE; the second finds none and gets NP_SEEK.
    for (uint16 type : expected) {
        tavohost::InstanceOptions options;
        options.mode = NP_FULL;
        tavohost::Instance* page = NewInstance(options);
        ASSERT_EQ(host_->openURL(*page, url), NPERR_NO_ERROR);
        // The type is the plug-in's answer to the new stream, so it can be read once that call has
        // been made.
        ASSERT_TRUE(PumpUntil([&] { return Streams().last()->newStreamCalled; }));
        EXPECT_EQ(Streams().last()->type, type);
        host_->destroyInstance(page);
    }
}

// ---- The page's address ----

TEST_F(StreamHostTest, EmbeddedDocumentLearnsThePageAddress)
{
    struct Case {
        std::string pageURL;
        bool sent;
    };
    // The second address holds bytes above 0x7F and is expected to be held back from the viewer.
    const Case cases[] = {
        {"http://pages.example/report.html", true},
        {"http://pages.example/r\xc3\xa9sum\xc3\xa9.html", false},
    };
    NginxServer nginx;
    nginx.WriteFile("doc.pdf", Pattern(1000));
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    Start(14, NP_EMBED);
    tavohost::ScriptEngine& engine = tavohost::ScriptEngine::of(*host_);
    // The viewer's number for the page's connection. The instance made by Start is 2 and the next
    // one 3, so the count moves on with each case.
    int conn = 2;
    for (const Case& c : cases) {
        tavohost::Instance* page = instance_;
        if (conn > 2) {
            tavohost::InstanceOptions options;
            page = NewInstance(options);
        }
        engine.setDocumentURL(*page, c.pageURL);
        NPObject* window = engine.window(*page);
        // The plug-in goes through the page's window object to learn the address. Comparing the
        // reference count before and after shows that it gives back each reference it takes.
        const uint32 references = engine.refCount(window);
        const size_t from = viewer_->LogCount();
        // The fragment gives the plug-in open parameters to send. Their arrival marks the point
        // after which an address that has not been sent is known to be left out.
        ASSERT_EQ(host_->openURL(*page, nginx.Url("doc.pdf") + "#page=2"), NPERR_NO_ERROR);
        const std::string prefix = "recv " + std::to_string(conn) + " data 0 CMD_:";
        // The open parameters come after it either way.
        WaitLog(prefix + HexText("ospage") + ".*", from);
        bool sent = false;
        const auto lines = viewer_->LogLines();
        for (size_t i = from; i < lines.size(); ++i) {
            // The space closes the hex text, so a longer command that begins with the same letters
            // does not match.
            const std::string command = prefix + HexText("setContainerURL") + " ";
            if (lines[i].compare(0, command.size(), command) != 0)
                continue;
            sent = true;
            auto parts = PartsOfLogLine(lines[i]);
            ASSERT_EQ(parts.size(), 3u);
            // The address is sent with its terminating NUL, which belongs to the compared bytes.
            EXPECT_EQ(parts[2].bytes, c.pageURL + '\0');
        }
        EXPECT_EQ(sent, c.sent) << c.pageURL;
        EXPECT_EQ(engine.refCount(window), references);
        ++conn;
    }
    EXPECT_EQ(engine.badUses(), 0u);
}

// ---- What the viewer opens itself ----

class ViewerStreamTest : public StreamHostTest {
protected:
    // A document in place, so that later streams are matched to their records.
    void Loaded()
    {
        nginx_.AddType("fdf", "application/vnd.fdf");
        nginx_.WriteFile("doc.pdf", Pattern(2000));
        nginx_.WriteFile("aux.pdf", aux_);
        ASSERT_TRUE(nginx_.Start()) << nginx_.Error();
        ASSERT_TRUE(server_.Ok()) << server_.Error();
        Start(14);
        ASSERT_EQ(host_->openURL(*instance_, nginx_.Url("doc.pdf")), NPERR_NO_ERROR);
        ASSERT_TRUE(WaitComplete("owner:docstream"));
    }

    // The sync before returning means that the plug-in has dealt with the command, so tests can
    // look at the host's records directly afterwards.
    std::string ViewerCommand(const std::string& command)
    {
        const std::string answer = viewer_->Command(command);
        EXPECT_EQ(answer, "ok") << command;
        ViewerSync();
        return answer;
    }

    NginxServer nginx_;
    ScriptedHttpServer server_;
    const std::string aux_ = Pattern(150000, 4);
};

TEST_F(ViewerStreamTest, FetchComesBackAsAStreamOfTheViewers)
{
    Loaded();
    const std::string url = nginx_.Url("aux.pdf");
    // The number 77 is the id the viewer gives its own stream. The plug-in fetches the URL through
    // the browser and ties the stream that comes back to that id.
    ViewerCommand("sopn 2 77 document fetch " + url);
    ASSERT_TRUE(WaitComplete("77"));
    auto doc = Doc("77");
    EXPECT_EQ(doc["owner"], "fetch");
    EXPECT_EQ(doc["fnv1a64"], Fnv1a64(aux_));
    EXPECT_EQ(doc["by"], "viewer");
    const tavohost::StreamRecord* record = Streams().last();
    EXPECT_EQ(record->url, url);
    EXPECT_TRUE(record->notify);
    EXPECT_EQ(record->type, NP_SEEK);
}

TEST_F(ViewerStreamTest, FileFetchIsHandedOverAndItsEndReportsNothing)
{
    Loaded();
    const std::string url = nginx_.Url("aux.pdf");
    ViewerCommand("sopn 2 78 file fetch " + url);
    auto file = Fields(WaitLog("file 2 1 kind=FOPN .*"));
    EXPECT_EQ(file["owner"], "fetch");
    EXPECT_EQ(file["fnv1a64"], Fnv1a64(aux_));
    // Both the notification and the sync come before the count, so a second file message caused by
    // the end of the fetch would already be in the log.
    ASSERT_TRUE(PumpUntil([&] { return !Streams().notifications().empty(); }));
    EXPECT_EQ(Streams().notifications()[0].reason, NPRES_DONE);
    ViewerSync();
    int files = 0;
    for (const std::string& line : viewer_->LogLines())
        files += line.compare(0, 7, "file 2 ") == 0;
    EXPECT_EQ(files, 1);
}

TEST_F(ViewerStreamTest, FailedFetchIsReportedWithAnEmptyPath)
{
    Loaded();
    const std::string url = nginx_.Url("missing.pdf");
    ViewerCommand("sopn 2 79 document fetch " + url);
    // A failed fetch is reported by the same message as a finished file; the viewer tells them
    // apart by the empty path and the size of -1.
    auto file = Fields(WaitLog("file 2 1 kind=FOPN .*"));
    EXPECT_EQ(file["owner"], "fetch");
    EXPECT_EQ(file["path"], "");
    EXPECT_EQ(file["url"], url);
    EXPECT_EQ(file["size"], "-1");
    ASSERT_FALSE(Streams().notifications().empty());
    EXPECT_EQ(Streams().notifications()[0].reason, NPRES_NETWORK_ERR);
}

TEST_F(ViewerStreamTest, FetchTheBrowserFailsAtOnceIsNotReported)
{
    Loaded();
    ViewerCommand("sopn 2 80 document fetch file:///nonexistent/tavolin/aux.pdf");
    // The notification is there without further pumping, since this load fails while the command
    // is being handled. Compare the missing file on the server, whose failure comes later and is
    // reported.
    ASSERT_EQ(Streams().notifications().size(), 1u);
    EXPECT_EQ(Streams().notifications()[0].reason, NPRES_NETWORK_ERR);
    ViewerSync();
    for (const std::string& line : viewer_->LogLines())
        EXPECT_NE(line.compare(0, 7, "file 2 "), 0) << line;
}

TEST_F(ViewerStreamTest, PostWithoutFragmentGoesToTheWindow)
{
    Loaded();
    const std::string url = server_.Url("submit");
    ViewerCommand("sopn 2 90 post form " + url);
    // The data is written with percent escapes: "name%3Dvalue" reaches the post as "name=value".
    ViewerCommand("push 2 90 0 t:name%3Dvalue");
    ViewerCommand("sclo 2 90 0");
    ASSERT_EQ(Streams().posts().size(), 1u);
    const tavohost::PostRecord& post = Streams().posts()[0];
    EXPECT_EQ(post.url, url);
    EXPECT_EQ(post.target, "_current");
    EXPECT_TRUE(post.file);
    EXPECT_EQ(post.body, "name=value");
    // Compares just the first 18 characters, the fixed beginning of the temporary file's name; the
    // rest varies.
    EXPECT_EQ(post.fileName.compare(0, 18, "file:////tmp/tmpqv"), 0) << post.fileName;
    EXPECT_EQ(server_.RequestCount(), 0u);  // recorded by the window, not sent here
}

TEST_F(ViewerStreamTest, FormsReplyToAPostIsAFileOwnedByTheFragment)
{
    Loaded();
    ScriptedHttpServer::Route route;
    route.body = "%FDF-1.2 reply";
    route.contentType = "application/vnd.fdf";
    server_.Set("/submit", route);
    // The fragment decides the way of the post: without one the reply goes to the window, with one
    // it comes back to the plug-in. The text after "#" becomes the owner of the file made from the
    // reply.
    const std::string url = server_.Url("submit") + "#answers";
    ViewerCommand("sopn 2 91 post form " + url);
    ViewerCommand("push 2 91 0 t:a%3D1%26b%3D2");
    ViewerCommand("sclo 2 91 0");
    auto file = Fields(WaitLog("file 2 1 kind=FOPN .*"));
    EXPECT_EQ(file["owner"], "answers");
    EXPECT_EQ(file["fnv1a64"], Fnv1a64(route.body));
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].method, "POST");
    EXPECT_EQ(server_.Requests()[0].body, "a=1&b=2");
    // A forms reply is used as it is, so the data is posted once.
    EXPECT_EQ(Streams().posts().size(), 1u);
}

TEST_F(ViewerStreamTest, OtherReplyToAPostIsPostedAgainAndShown)
{
    Loaded();
    ScriptedHttpServer::Route route;
    route.body = "<html>thanks</html>";
    route.contentType = "text/html";
    server_.Set("/submit", route);
    const std::string url = server_.Url("submit") + "#x";
    ViewerCommand("sopn 2 92 post form " + url);
    ViewerCommand("push 2 92 0 t:a%3D1");
    ViewerCommand("sclo 2 92 0");
    // A reply of another type is announced to the viewer as a stream under the full URL, fragment
    // included.
    const std::string id = AnnouncedId(url);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitComplete(id));
    EXPECT_EQ(Doc(id)["mode"], "0");
    EXPECT_EQ(Doc(id)["fnv1a64"], Fnv1a64(route.body));
    // The first post brought the reply to the plug-in. The second sends the same data to the
    // window, so the data has to be kept until the type of the reply is known.
    ASSERT_EQ(Streams().posts().size(), 2u);
    EXPECT_EQ(Streams().posts()[1].target, "_current");
    EXPECT_EQ(Streams().posts()[1].body, "a=1");
}

}  // namespace
