// NPN_RequestRead: range reads served from files and over HTTP, written at
// their offsets.
#include <gmock/gmock.h>

#include "HttpServer.h"
#include "StreamFixture.h"

using Ranges = std::vector<std::pair<int32, uint32>>;

// Loads documents into a seekable stream and asks for byte ranges while the first write is being
// delivered, then checks which writes the plug-in got and which requests the server saw. tp plays
// the plug-in: its onWrite hook issues requestRead, and its streams keep the writes as offset and
// length pairs along with the assembled data. The hook and the stream type must be set before the
// load starts, and settle() has to finish before results are read. NginxServer gives a real
// server's behaviour, while ScriptedHttpServer can also be told to answer ranges wrongly.
class RangeTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the next line could use a fixture that was not completed.
    if (HasFatalFailure()) return;
    tp->streamType = NP_SEEK;
  }
  // Asks for the ranges inside the stream's first write; with `atZero`, also
  // keeps what each write at offset 0 carried.
  void readOnFirstWrite(const Ranges& ranges, std::vector<std::string>* atZero = nullptr) {
    // The hook runs later, during the load, so the ranges are captured by value. atZero is a bare
    // pointer, and its vector must live until the stream has settled.
    tp->onWrite = [this, ranges, atZero](TpStream& s, int32 at, int32 length) {
      if (atZero && at == 0) atZero->push_back(s.data.substr(0, std::size_t(length)));
      // The current write is already in s.writes when the hook runs, so a size of 1 means the
      // first write. Range answers come through the same hook, and without this condition they
      // would ask for the ranges again.
      if (s.writes.size() == 1) {
        EXPECT_EQ(requestRead(s.stream, ranges), NPERR_NO_ERROR);
      }
    };
  }
  // The Range headers of the requests the server got.
  static std::vector<std::string> rangesAsked(const ScriptedHttpServer& server) {
    std::vector<std::string> ranges;
    for (auto& r : server.Requests())
      if (!r.range.empty()) ranges.push_back(r.range);
    return ranges;
  }
};

TEST_F(RangeTest, RangesFromNginxArriveAtTheirOffsets) {
  NginxServer nginx;
  std::string bytes = pattern(100000, 5);
  nginx.WriteFile("doc.pdf", bytes);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  readOnFirstWrite({{1000, 10}, {50000, 300}});
  std::string url = nginx.Url("doc.pdf");
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  // A linear write may begin at the same offset; the range answer is there too.
  EXPECT_THAT(writesAt(*s, 1000), ::testing::Contains(10));
  EXPECT_THAT(writesAt(*s, 50000), ::testing::Contains(300));
  EXPECT_EQ(s->data, bytes);
  EXPECT_FALSE(s->destroyed);  // a seekable stream stays open
  std::vector<std::string> ranges;
  auto logged = [&] {  // nginx logs a request after its answer has gone
    // waitFor may call this repeatedly and the log is read from its start each time, so entries
    // from an earlier poll must be dropped or they would count twice.
    ranges.clear();
    for (auto& e : nginx.AccessLog())
      if (!e.range.empty()) ranges.push_back(e.range + " " + std::to_string(e.status));
    return ranges.size() >= 2;
  };
  EXPECT_TRUE(waitFor(logged));
  // HTTP ranges name their last byte inclusively: 1000 + 10 - 1 = 1009 and 50000 + 300 - 1 =
  // 50299. Status 206 shows that nginx sent parts and not the whole document.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-1009 206", "bytes=50000-50299 206"}));
  ASSERT_EQ(hs().readRequests().size(), 1u);
  EXPECT_EQ(hs().readRequests()[0].stream, hs().last()->id);
  EXPECT_EQ(hs().readRequests()[0].ranges,
            (std::vector<tavohost::ByteRange>{{1000, 10}, {50000, 300}}));
}

TEST_F(RangeTest, RangesOfAFileAreReadAtTheirOffsets) {
  std::string bytes = pattern(10000, 9);
  // From the end; past the end (nothing); across the end (cut); empty (nothing).
  readOnFirstWrite({{-100, 100}, {20000, 5}, {9990, 50}, {10, 0}, {4000, 1200}});
  TpStream* s = loadFile("doc.pdf", bytes);
  ASSERT_NE(s, nullptr);
  // A negative offset counts back from the end: 10000 - 100 = 9900.
  EXPECT_EQ(writesAt(*s, 9900), std::vector<int32>{100});
  // 9990 + 50 would end at 10040, so the range is cut to the 10 bytes that remain before 10000.
  EXPECT_EQ(writesAt(*s, 9990), std::vector<int32>{10});
  EXPECT_EQ(writesAt(*s, 4000), std::vector<int32>{1200});
  EXPECT_TRUE(writesAt(*s, 20000).empty());
  EXPECT_TRUE(writesAt(*s, 10).empty());
  EXPECT_EQ(s->data, bytes);
}

TEST_F(RangeTest, RangeAnswersKeepToWriteReady) {
  tp->writeReady = 256;
  std::string bytes = pattern(5000);
  readOnFirstWrite({{2000, 1000}});
  TpStream* s = loadFile("doc.pdf", bytes);
  ASSERT_NE(s, nullptr);
  for (auto& w : s->writes) EXPECT_LE(w.second, 256);
  // The 1000 bytes go out in pieces at 2000, 2256, 2512 and 2768, the last holding 1000 - 3 * 256
  // = 232. Linear writes of 256 start at multiples of 256, which 2000 and 2768 are not, so the
  // exact comparisons see the range answer alone.
  EXPECT_EQ(writesAt(*s, 2000), std::vector<int32>{256});
  EXPECT_EQ(writesAt(*s, 2768), std::vector<int32>{232});
}

TEST_F(RangeTest, ReadsAreRefusedWhereTheyCannotBeServed) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route plain;
  plain.body = "no ranges";
  plain.acceptRanges = false;
  server.Set("plain", plain);
  std::vector<NPError> results;
  tp->onWrite = [&](TpStream& s, int32, int32) {
    results.push_back(requestRead(s.stream, {{0, 1}}));
    results.push_back(requestRead(s.stream, {}));
    // For the three bytes "abc" this asks for offset -4, one before the start. The error expected
    // is still the generic one, so a stream that cannot seek is refused before its offsets are
    // looked at, whereas an empty list is reported as a bad parameter even there.
    if (s.end) results.push_back(requestRead(s.stream, {{-int32(s.end) - 1, 1}}));
  };
  tp->streamType = NP_NORMAL;
  ASSERT_EQ(npn().geturl(inst->npp(), fileURL(writeFile("a", "abc")).c_str(), nullptr), 0);
  // The first stream has to be through before streamType changes, because both loads take their
  // type from the same tp.
  ASSERT_TRUE(settle());
  tp->streamType = NP_SEEK;
  ASSERT_EQ(npn().geturl(inst->npp(), server.Url("plain").c_str(), nullptr), 0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(results, (std::vector<NPError>{NPERR_GENERIC_ERROR, NPERR_INVALID_PARAM,
                                           NPERR_GENERIC_ERROR,  // not NP_SEEK
                                           NPERR_GENERIC_ERROR, NPERR_INVALID_PARAM,
                                           NPERR_GENERIC_ERROR}));  // not seekable
  NPStream stranger{};
  EXPECT_EQ(requestRead(&stranger, {{0, 1}}), NPERR_INVALID_PARAM);
  // Two streams with three attempts each, plus the stranger, make seven: refused reads are
  // recorded too. The stranger's entry carries stream 0 because the host never opened it.
  EXPECT_EQ(hs().readRequests().size(), 7u);
  EXPECT_EQ(hs().readRequests().back().stream, 0);
}

TEST_F(RangeTest, OffsetFromTheEndBeyondTheStartIsRefused) {
  std::string url = fileURL(writeFile("doc.pdf", pattern(100)));
  // Starting from success makes the test fail if the hook is never reached.
  NPError result = NPERR_NO_ERROR;
  // With 100 bytes, -100 would be the first byte, so -101 is the nearest offset that lies before
  // the start.
  tp->onWrite = [&](TpStream& s, int32, int32) { result = requestRead(s.stream, {{-101, 1}}); };
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  EXPECT_EQ(result, NPERR_INVALID_PARAM);
}

TEST_F(RangeTest, ScriptedServerHonoursRanges) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route route;
  route.body = pattern(3000, 12);
  route.lastModified = "Sun, 13 Sep 2020 12:26:40 GMT";
  server.Set("doc.pdf", route);
  readOnFirstWrite({{100, 50}});
  std::string url = server.Url("doc.pdf?v=1");
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  // 1600000000 is the Last-Modified date above in seconds since the Unix epoch.
  EXPECT_EQ(s->lastmodified, 1600000000u);
  EXPECT_THAT(writesAt(*s, 100), ::testing::Contains(50));
  EXPECT_EQ(s->data, route.body);
  ASSERT_EQ(server.RequestCount(), 2u);
  // The range request must repeat the query string, although the route itself is registered
  // without one.
  EXPECT_EQ(server.Requests()[1].path, "/doc.pdf?v=1");
  EXPECT_EQ(server.Requests()[1].range, "bytes=100-149");
}

TEST_F(RangeTest, ServerThatIgnoresTheRangeIsReadFromOffsetZero) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route route;
  route.body = pattern(3000, 4);
  route.onRange = ScriptedHttpServer::RangeAnswer::WholeBody;
  server.Set("doc.pdf", route);
  std::vector<std::string> atZero;
  readOnFirstWrite({{500, 10}}, &atZero);
  ASSERT_EQ(host->openURL(*inst, server.Url("doc.pdf")), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  // The server answers the range request with the full body, so the plug-in sees the 3000 bytes
  // twice from offset 0: once as the linear load and once in place of the ten bytes at 500.
  EXPECT_EQ(atZero, (std::vector<std::string>{route.body, route.body}));
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(server.Requests()[1].range, "bytes=500-509");
}

TEST_F(RangeTest, ContentRangeBodyArrivesAsTheServerSentIt) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route made, chosen;
  made.body = pattern(5000, 8);
  made.onRange = ScriptedHttpServer::RangeAnswer::ContentRangeBody;
  // Copied after made is filled in, so both routes share the body and the answer mode and differ
  // in rangeBody.
  chosen = made;
  // "7-x" is not a valid range. It shows that the host passes the text on at offset 0 without
  // reading a position out of it.
  chosen.rangeBody = "Content-Range: bytes 7-x/5000\r\n\r\nabc";
  server.Set("made.pdf", made);
  server.Set("chosen.pdf", chosen);
  std::vector<std::string> atZero;
  readOnFirstWrite({{100, 100}}, &atZero);
  ASSERT_EQ(npn().geturl(inst->npp(), server.Url("made.pdf").c_str(), nullptr), 0);
  ASSERT_TRUE(settle());
  ASSERT_EQ(atZero.size(), 2u);
  EXPECT_EQ(atZero[1], "Content-Range: bytes 100-199/5000\r\n\r\n" + made.body.substr(100, 100));
  // The same hook serves the second stream. Its own write list starts empty, so it asks for the
  // range again, and the old entries must not be counted with the new ones.
  atZero.clear();
  ASSERT_EQ(npn().geturl(inst->npp(), server.Url("chosen.pdf").c_str(), nullptr), 0);
  ASSERT_TRUE(settle());
  ASSERT_EQ(atZero.size(), 2u);
  EXPECT_EQ(atZero[1], chosen.rangeBody);
}

TEST_F(RangeTest, RangeAnswerCutShortEndsTheStream) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route route;
  route.body = pattern(5000);
  route.onRange = ScriptedHttpServer::RangeAnswer::CloseEarly;
  server.Set("doc.pdf", route);
  readOnFirstWrite({{1000, 2000}});
  // The notifying call is used so that the failure can be seen twice, in the stream's destroy
  // reason and in the URL notification.
  ASSERT_EQ(npn().geturlnotify(inst->npp(), server.Url("doc.pdf").c_str(), nullptr, nullptr),
            NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(server.Url("doc.pdf"));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->destroyed);
  EXPECT_EQ(s->reason, NPRES_NETWORK_ERR);
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_NETWORK_ERR);
}

TEST_F(RangeTest, ContiguousRangesOfOneReadAreOneRequest) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route route;
  route.body = pattern(3000, 6);
  server.Set("doc.pdf", route);
  tp->onWrite = [this](TpStream& s, int32, int32) {
    if (s.writes.size() != 1) return;
    // Ranges that follow each other in the list join; a gap, or another
    // read, starts a request of its own.
    EXPECT_EQ(requestRead(s.stream, {{100, 50}, {150, 50}, {200, 10}, {500, 10}, {510, 5}}),
              NPERR_NO_ERROR);
    // 210 directly follows the 200-209 range of the read above, yet it must not join it, because
    // joining stops at the end of one read.
    EXPECT_EQ(requestRead(s.stream, {{210, 10}, {1000, 10}, {2000, 10}}), NPERR_NO_ERROR);
  };
  TpStream* s = loadURL(server.Url("doc.pdf"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, route.body);
  // 100 + 50, 150 + 50 and 200 + 10 join to end at 209, and 500 + 10 and 510 + 5 to end at 514.
  // The order in which requests reach the server is left open.
  EXPECT_THAT(rangesAsked(server), ::testing::UnorderedElementsAre("bytes=100-209", "bytes=500-514",
                                                      "bytes=210-219", "bytes=1000-1009",
                                                      "bytes=2000-2009"));
  // Each range is still written on its own.
  for (auto [offset, length] : Ranges{{100, 50}, {150, 50}, {200, 10}, {500, 10}, {510, 5}})
    EXPECT_THAT(writesAt(*s, offset), ::testing::Contains(int32(length))) << offset;
  // The browser's record keeps the ranges as the plug-in asked for them.
  ASSERT_EQ(hs().readRequests().size(), 2u);
  EXPECT_EQ(hs().readRequests()[0].ranges.size(), 5u);
}

TEST_F(RangeTest, RequestsOfOneReadRunTogetherAndAreWrittenInTheOrderAsked) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route route;
  route.body = pattern(300000, 2);
  // No answer until all three requests are there; then the last asked
  // for goes out first.
  route.rangeBarrier = 3;
  server.Set("doc.pdf", route);
  // The uneven offsets make it unlikely that a linear write starts at one of them, which the
  // sorting of writes below depends on.
  readOnFirstWrite({{1001, 20000}, {100003, 30000}, {250007, 40000}});
  TpStream* s = loadURL(server.Url("doc.pdf"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, route.body);
  EXPECT_FALSE(s->destroyed);  // no answer failed
  // The answers' first writes, in the order made: a write that continues
  // neither the answer before it nor the linear body begins an answer.
  std::vector<int32> answers;
  // No write starts at -1, so the first one cannot be taken for the continuation of an answer.
  int32 linear = 0, answerEnd = -1;
  for (auto& w : s->writes) {
    if (w.first == answerEnd) {
      answerEnd += w.second;
    } else if (w.first == linear) {
      linear += w.second;
    } else {
      answers.push_back(w.first);
      // A write at 1001 of n bytes sets answerEnd to 1001 + n, and a following write at that
      // offset extends the same answer instead of being listed as another.
      answerEnd = w.first + w.second;
    }
  }
  // The barrier sends the last answer first, so this order shows that the host holds back answers
  // that arrive early.
  EXPECT_EQ(answers, (std::vector<int32>{1001, 100003, 250007}));
  EXPECT_THAT(rangesAsked(server), ::testing::UnorderedElementsAre("bytes=1001-21000", "bytes=100003-130002",
                                                      "bytes=250007-290006"));
}
