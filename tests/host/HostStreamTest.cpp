// Documents from file: and http: URLs reach the plug-in through its stream entries.
#include <sys/stat.h>

#include "Descriptors.h"
#include "HttpServer.h"
#include "StreamFixture.h"

using tavohost::StreamRecord;

TEST_F(StreamTest, FileDocumentArrivesWhole) {
  std::string bytes = pattern(200000);
  std::string url = fileURL(writeFile("doc.pdf", bytes));
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  EXPECT_TRUE(tp->streams.empty());  // nothing is delivered inside the call
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, bytes);
  EXPECT_EQ(s->end, bytes.size());
  EXPECT_EQ(s->lastmodified, 1600000000u);
  EXPECT_TRUE(s->seekable);
  EXPECT_FALSE(s->hasHeaders);
  EXPECT_EQ(s->mime, "application/pdf");  // the instance's type, for its document
  EXPECT_TRUE(s->destroyed);
  EXPECT_EQ(s->reason, NPRES_DONE);
  const StreamRecord* r = hs().last();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->document);
  EXPECT_EQ(r->type, NP_NORMAL);
  EXPECT_EQ(r->bytesWritten, bytes.size());
  EXPECT_TRUE(r->finished);
}

TEST_F(StreamTest, HttpDocumentArrivesWhole) {
  NginxServer nginx;
  std::string bytes = pattern(300000, 7);
  std::string path = nginx.WriteFile("doc.pdf", bytes);
  // utimes takes the access time first and the modification time second; the second is what must
  // come back as lastmodified. It is set before the request, as the server reads it when
  // answering.
  timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
  utimes(path.c_str(), times);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  std::string url = nginx.Url("doc.pdf#page=2");
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);  // the URL as given, fragment included
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, bytes);
  EXPECT_EQ(s->end, bytes.size());
  EXPECT_EQ(s->lastmodified, 1500000000u);
  EXPECT_EQ(s->mime, "application/pdf");
  EXPECT_TRUE(s->seekable);
  ASSERT_TRUE(s->hasHeaders);
  // rfind with position 0 is a prefix test. The expected text ends in a bare \n, so the header
  // lines reach the plug-in without carriage returns.
  EXPECT_EQ(s->headers.rfind("HTTP/1.1 200 OK\n", 0), 0u) << s->headers;
  EXPECT_NE(s->headers.find("\nContent-Length: 300000\n"), std::string::npos) << s->headers;
  EXPECT_EQ(s->reason, NPRES_DONE);
}

TEST_F(StreamTest, LargeHttpDocumentWaitsForASlowReader) {
  NginxServer nginx;
  std::string bytes = pattern(6 << 20, 11);  // more than the host queues before pausing
  nginx.WriteFile("big.pdf", bytes);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  // At 8192 bytes a write, the 6291456 bytes need at least 768 writes, so the download can run
  // well ahead of the reader.
  tp->writeReady = 8192;
  std::string url = nginx.Url("big.pdf");
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(waitFor([&] { return !hs().busy(); }));
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->data == bytes);
  for (auto& w : s->writes) ASSERT_LE(w.second, 8192);
  EXPECT_EQ(s->reason, NPRES_DONE);
}

TEST_F(StreamTest, SeekableWhereRangesAreServed) {
  NginxServer nginx;
  nginx.WriteFile("a.bin", "nginx bytes");
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route noRanges;
  noRanges.body = "no ranges here";
  noRanges.acceptRanges = false;
  server.Set("plain", noRanges);
  // Copied from noRanges, so the two routes differ in acceptRanges alone and a difference in
  // seekable can only come from that.
  ScriptedHttpServer::Route ranges = noRanges;
  ranges.acceptRanges = true;
  server.Set("ranged", ranges);
  struct Case {
    std::string url;
    bool seekable;
  } cases[] = {{fileURL(writeFile("local.bin", "local")), true},
               {nginx.Url("a.bin"), true},
               {server.Url("ranged"), true},
               {server.Url("plain"), false}};
  // The four requests are started before the loop runs, so they overlap, and the streams are told
  // apart by URL afterwards.
  for (const Case& c : cases) ASSERT_EQ(npn().geturl(inst->npp(), c.url.c_str(), nullptr), 0);
  ASSERT_TRUE(settle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TpStream* s = tp->find(c.url);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->seekable, c.seekable);
    EXPECT_EQ(s->reason, NPRES_DONE);
  }
}

TEST_F(StreamTest, EachWriteStaysWithinWriteReady) {
  tp->writeReady = 1000;
  std::string bytes = pattern(10000);
  TpStream* s = loadFile("doc.bin", bytes);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, bytes);
  // 10000 bytes at 1000 a write make ten writes, at offsets 0, 1000 and so on up to 9000, with
  // none left over.
  ASSERT_EQ(s->writes.size(), 10u);
  for (std::size_t i = 0; i < s->writes.size(); ++i)
    EXPECT_EQ(s->writes[i], std::make_pair(int32(i * 1000), int32(1000)));
}

TEST_F(StreamTest, WritesTakeTheWholeOfferUntilTheEnd) {
  // Buffers hold a whole number of the writes the plug-in offers to take, so
  // that none is cut short where a buffer ends: once the offer is known,
  // every write of a local file but the last takes all of it. (Over HTTP a
  // write may also be short because no more bytes have come yet.)
  const int32 offer = 3000;  // divides no buffer size of the host's own
  tp->writeReady = offer;
  // The size is 3158073 bytes, no multiple of 3000, so the final write is expected to be short and
  // the loop below leaves it out.
  const std::string bytes = pattern((3 << 20) + 12345, 5);
  TpStream* s = loadFile("doc.bin", bytes);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->data == bytes);
  ASSERT_FALSE(s->writes.empty());
  // The first megabyte may be queued before the plug-in is first asked.
  std::size_t shortWrites = 0;
  // first is the offset of a write and second its length. Writing the bound as i + 1 < size()
  // keeps it right for unsigned values, where size() - 1 would wrap on an empty list.
  for (std::size_t i = 0; i + 1 < s->writes.size(); ++i)
    if (s->writes[i].first >= (1 << 20) && s->writes[i].second != offer) ++shortWrites;
  EXPECT_EQ(shortWrites, 0u);
}

TEST_F(StreamTest, NothingIsWrittenWhileWriteReadyIsZero) {
  tp->writeReady = 0;
  std::string bytes = pattern(5000);
  std::string url = fileURL(writeFile("doc.bin", bytes));
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  // The stream does not exist until the loop has run for a while, so find() is checked before use.
  // Three calls show that the host keeps asking after an answer of 0.
  ASSERT_TRUE(waitFor([&] { return tp->find(url) && tp->find(url)->writeReadyCalls >= 3; }));
  EXPECT_TRUE(tp->find(url)->writes.empty());
  EXPECT_TRUE(hs().busy());
  // Raising the answer is enough to resume: the plug-in does nothing else to wake the stream.
  tp->writeReady = 1 << 20;
  ASSERT_TRUE(settle());
  EXPECT_EQ(tp->find(url)->data, bytes);
}

TEST_F(StreamTest, WhatThePlugInLeavesIsOfferedAgain) {
  tp->writeResult = 700;  // takes 700 bytes of each write
  std::string bytes = pattern(5000);
  TpStream* s = loadFile("doc.bin", bytes);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, bytes);
  // The offers start at 0, 700, 1400 and so on up to 4900, which makes eight. The last holds only
  // 100 bytes, so bytesWritten must come to 5000 and not 8 * 700 = 5600.
  ASSERT_EQ(s->writes.size(), 8u);
  EXPECT_EQ(s->writes[1], std::make_pair(int32(700), int32(4300)));
  EXPECT_EQ(hs().last()->bytesWritten, bytes.size());
}

TEST_F(StreamTest, MaxWriteCutsWrites) {
  hs().setMaxWrite(4096);
  std::string bytes = pattern(10000);
  TpStream* s = loadFile("doc.bin", bytes);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, bytes);
  // The cap of 4096 splits 10000 bytes into 4096, 4096 and 1808.
  ASSERT_EQ(s->writes.size(), 3u);
  EXPECT_EQ(s->writes[2], std::make_pair(int32(8192), int32(10000 - 8192)));
}

// One way of receiving a saved stream: the type the plug-in asks for, whether the source is HTTP
// or a local file, and whether the bytes are also expected through writes.
struct TypeCase {
  const char* label;
  uint16 type;
  bool http;
  bool writes;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.label; }

class StreamTypeTest : public StreamTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(StreamTypeTest, SavedStreamsAreHandedOverAsFiles) {
  const TypeCase& c = GetParam();
  // The plug-in states the type when the stream is opened, so it has to be set before geturl.
  tp->streamType = c.type;
  std::string bytes = pattern(150000, 3);
  NginxServer nginx;
  std::string url;
  std::string local = writeFile("form.fdf", bytes);
  if (c.http) {
    nginx.WriteFile("form.fdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    url = nginx.Url("form.fdf");
  } else {
    url = fileURL(local);
  }
  ASSERT_EQ(npn().geturl(inst->npp(), url.c_str(), nullptr), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  // NP_ASFILEONLY delivers no bytes by write, so data stays empty there; the file's content is
  // checked for both types below.
  EXPECT_EQ(s->data, c.writes ? bytes : "");
  ASSERT_TRUE(s->asFileCalled);
  EXPECT_EQ(s->asFileBytes, bytes);
  if (c.http) {
    // The slash is part of the prefix, so a sibling directory whose name merely begins the same
    // way would not pass.
    EXPECT_EQ(s->asFilePath.rfind(hs().saveDirectory() + "/", 0), 0u) << s->asFilePath;
  } else {
    EXPECT_EQ(s->asFilePath, local);  // a local file is handed over itself
  }
  // The whole list is compared, so this fixes the order as well: the file is handed over before
  // the stream is destroyed, while it is still open to the plug-in.
  EXPECT_EQ(tp->events, (std::vector<std::string>{"new " + url, "asfile " + url,
                                                  "destroy " + url}));
  EXPECT_EQ(s->reason, NPRES_DONE);
  EXPECT_EQ(hs().last()->type, c.type);
}

INSTANTIATE_TEST_SUITE_P(Types, StreamTypeTest,
                         ::testing::Values(TypeCase{"AsFileLocal", NP_ASFILE, false, true},
                                           TypeCase{"AsFileHttp", NP_ASFILE, true, true},
                                           TypeCase{"AsFileOnlyLocal", NP_ASFILEONLY, false, false},
                                           TypeCase{"AsFileOnlyHttp", NP_ASFILEONLY, true, false}));

TEST_F(StreamTest, SeekableSeekStreamStaysOpenUntilStopped) {
  tp->streamType = NP_SEEK;
  TpStream* s = loadFile("doc.pdf", pattern(3000));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data.size(), 3000u);
  EXPECT_FALSE(s->destroyed);
  // Although all 3000 bytes have arrived, a seekable NP_SEEK stream stays active, since the
  // plug-in may still ask for ranges. It ends through stop(), which destroys it before returning.
  ASSERT_EQ(hs().active(inst).size(), 1u);
  EXPECT_EQ(hs().stop(hs().active(inst)[0], NPRES_DONE), NPERR_NO_ERROR);
  EXPECT_TRUE(s->destroyed);
  EXPECT_EQ(s->reason, NPRES_DONE);
}

TEST_F(StreamTest, LocalFileIsClosedWhenItsStreamEnds) {
  enum class End { ByItself, Stopped, InstanceDestroyed };
  struct Case {
    const char* what;
    uint16 type;
    End end;
  } cases[] = {{"normal stream, all written", NP_NORMAL, End::ByItself},
               {"seek stream stopped", NP_SEEK, End::Stopped},
               {"seek stream of an instance destroyed", NP_SEEK, End::InstanceDestroyed}};
  // Looks the path up among the targets of the open descriptors. This works because host and test
  // share one process.
  auto opened = [](const std::string& path) { return Targets(OpenDescriptors()).count(path) > 0; };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tp->streamType = c.type;
    // A new name per round (doc0, doc1, doc2) keeps a descriptor left from one round from being
    // taken for that of another.
    const std::string name = "doc" + std::to_string(paths.size()) + ".pdf";
    TpStream* s = loadFile(name, pattern(3000));
    ASSERT_NE(s, nullptr);
    paths.push_back(dir.path() + "/" + name);
    if (c.end == End::Stopped) {
      ASSERT_EQ(hs().active(inst).size(), 1u);
      // This also proves that the lookup can see an open file; otherwise the EXPECT_FALSE below
      // would pass for a path that never matches.
      EXPECT_TRUE(opened(paths.back()));
      EXPECT_EQ(hs().stop(hs().active(inst)[0], NPRES_DONE), NPERR_NO_ERROR);
    } else if (c.end == End::InstanceDestroyed) {
      EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
      // The old pointer is dead after destroyInstance(), and the code after the loop needs an
      // instance to destroy.
      inst = embed();
    }
    EXPECT_TRUE(s->destroyed);
    EXPECT_FALSE(opened(paths.back()));
  }
  EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  inst = nullptr;
  EXPECT_EQ(host->shutdown(), NPERR_NO_ERROR);
  // Looked at again after shutdown, over the paths of all rounds, so a file reopened later would
  // show as well.
  for (const std::string& path : paths) EXPECT_FALSE(opened(path)) << path;
}

TEST_F(StreamTest, SeekStreamWithoutRangesEndsByItself) {
  tp->streamType = NP_SEEK;
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route route;
  route.body = "whole";
  // Without ranges a seek cannot be served, so keeping the stream open would gain nothing: it ends
  // with NPRES_DONE after the last byte, with no stop() call.
  route.acceptRanges = false;
  server.Set("doc", route);
  ASSERT_EQ(host->openURL(*inst, server.Url("doc")), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(server.Url("doc"));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->seekable);
  EXPECT_TRUE(s->destroyed);
  EXPECT_EQ(s->reason, NPRES_DONE);
}

TEST_F(StreamTest, UnknownSchemesAreRefused) {
  EXPECT_EQ(npn().geturl(inst->npp(), "ftp://127.0.0.1/doc.pdf", nullptr), NPERR_INVALID_URL);
  // A file URL that names another host is refused as invalid rather than read from the local disk.
  EXPECT_EQ(npn().geturl(inst->npp(), "file://elsewhere/doc.pdf", nullptr), NPERR_INVALID_URL);
  // A bad URL is turned away before a record is made, while a missing file leaves a finished one.
  EXPECT_TRUE(hs().records().empty());
}

TEST_F(StreamTest, MissingFileIsRefusedAtOnce) {
  std::string url = fileURL(dir.path() + "/missing.pdf");
  EXPECT_EQ(host->openURL(*inst, url), NPERR_FILE_NOT_FOUND);
  ASSERT_NE(hs().last(), nullptr);
  EXPECT_TRUE(hs().last()->finished);
  EXPECT_EQ(hs().last()->reason, NPRES_NETWORK_ERR);
  // The error code returned by openURL is the whole report: the plug-in sees neither a stream nor
  // a notification.
  EXPECT_TRUE(tp->notifies.empty());
  EXPECT_TRUE(tp->streams.empty());
}
