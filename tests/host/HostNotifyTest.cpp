// How loads end: URL notification, failures, the user's stop, the plug-in's
// own NPN_DestroyStream and the end of the instance.
#include "HttpServer.h"
#include "StreamFixture.h"

namespace {
int gToken;  // its address is the notify data
}

// The same token must come back twice, in the stream's notifyData and in the notification, because
// it is all the plug-in has to match an answer to its request.
TEST_F(StreamTest, NotifyLoadIsNotifiedAfterItsStreamEnds) {
  std::string url = fileURL(writeFile("aux.pdf", pattern(4000)));
  ASSERT_EQ(npn().geturlnotify(inst->npp(), url.c_str(), nullptr, &gToken), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->notifyData, &gToken);
  EXPECT_EQ(s->data.size(), 4000u);
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].url, url);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_DONE);
  EXPECT_EQ(tp->notifies[0].notifyData, &gToken);
  // One shared event list records all three calls, so this checks their order as well as their
  // number: the notification comes last, after the stream has been destroyed.
  EXPECT_EQ(tp->events, (std::vector<std::string>{"new " + url, "destroy " + url,
                                                  "notify " + url}));
  ASSERT_EQ(hs().notifications().size(), 1u);
  EXPECT_EQ(hs().notifications()[0].reason, NPRES_DONE);
  EXPECT_TRUE(hs().last()->notify);
}

// A target sends the page elsewhere, so the host only records a navigation and opens no stream.
// The plug-in is still notified with NPRES_DONE, but later from the loop, not inside its own call.
TEST_F(StreamTest, NotifyLoadWithATargetIsANavigation) {
  ASSERT_EQ(npn().geturlnotify(inst->npp(), "http://127.0.0.1:9/next.html", "_blank", &gToken),
            NPERR_NO_ERROR);
  ASSERT_EQ(host->navigations().size(), 1u);
  EXPECT_EQ(host->navigations()[0].target, "_blank");
  EXPECT_TRUE(tp->notifies.empty());  // told from the event loop
  ASSERT_TRUE(settle());
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_DONE);
  EXPECT_EQ(tp->notifies[0].notifyData, &gToken);
  EXPECT_TRUE(hs().records().empty());
}

// There is no settle() before the checks: the notification must already have arrived when
// geturlnotify returns. The call itself still succeeds, and the failure is told only through the
// reason.
TEST_F(StreamTest, MissingFileIsNotifiedInsideTheCall) {
  std::string url = fileURL(dir.path() + "/missing.pdf");
  ASSERT_EQ(npn().geturlnotify(inst->npp(), url.c_str(), nullptr, &gToken), NPERR_NO_ERROR);
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_NETWORK_ERR);
  EXPECT_EQ(tp->notifies[0].notifyData, &gToken);
  EXPECT_TRUE(tp->streams.empty());
}

struct FailureCase {
  const char* label;
  const char* path;  // on the scripted server; null: a port nothing listens on
  bool opens;        // a stream begins before the failure
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class LoadFailureTest : public StreamTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoadFailureTest, EndsWithANetworkError) {
  std::string url;
  auto server = std::make_unique<ScriptedHttpServer>();
  ASSERT_TRUE(server->Ok()) << server->Error();
  ScriptedHttpServer::Route cut;
  cut.body = pattern(20000);
  // The server closes the connection after 5000 of the 20000 body bytes, so the load fails with a
  // stream already open.
  cut.closeAfter = 5000;
  server->Set("cut", cut);
  if (GetParam().path) {
    url = server->Url(GetParam().path);
  } else {
    // The URL is taken while the server still runs, because it carries the server's port.
    // Destroying the server afterwards leaves an address that refuses connections.
    url = server->Url("gone");
    server.reset();  // its port is closed now
  }
  ASSERT_EQ(npn().geturlnotify(inst->npp(), url.c_str(), nullptr, &gToken), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_NETWORK_ERR);
  TpStream* s = tp->find(url);
  // A failure known before any data leads to a notification without a stream. Only the load that
  // is cut short has one, and that stream must end with the same reason as the notification.
  EXPECT_EQ(s != nullptr, GetParam().opens);
  if (s) {
    EXPECT_EQ(s->reason, NPRES_NETWORK_ERR);
    // Bytes that arrived before the failure are delivered, neither dropped nor padded to the full
    // length.
    EXPECT_EQ(s->data, cut.body.substr(0, 5000));  // what came before the cut
  }
  EXPECT_EQ(hs().last()->reason, NPRES_NETWORK_ERR);
  EXPECT_FALSE(hs().last()->error.empty());
}

INSTANTIATE_TEST_SUITE_P(Failures, LoadFailureTest,
                         ::testing::Values(FailureCase{"NotFound", "nothing-here", false},
                                           FailureCase{"Refused", nullptr, false},
                                           FailureCase{"CutShort", "cut", true}));

// With NP_ASFILE the plug-in waits for a file name at the end. When the load fails the call is
// still made, but with a null name, so the plug-in learns that no complete file exists.
TEST_F(StreamTest, SavedStreamCutShortIsHandedOverWithoutAFile) {
  tp->streamType = NP_ASFILE;
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  ScriptedHttpServer::Route cut;
  cut.body = pattern(20000);
  cut.closeAfter = 100;
  server.Set("cut.pdf", cut);
  ASSERT_EQ(host->openURL(*inst, server.Url("cut.pdf")), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(server.Url("cut.pdf"));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->asFileCalled);
  EXPECT_TRUE(s->asFileNull);
  EXPECT_EQ(s->reason, NPRES_NETWORK_ERR);
}

TEST_F(StreamTest, RefusedStreamIsNotifiedAsAFailure) {
  // The plug-in turns the stream down in its NewStream call. The load then counts as failed for
  // the notification, while the plug-in's own error code is kept in the host's record.
  tp->newStreamResult = NPERR_GENERIC_ERROR;
  std::string url = fileURL(writeFile("doc.pdf", "bytes"));
  ASSERT_EQ(npn().geturlnotify(inst->npp(), url.c_str(), nullptr, &gToken), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->destroyed);  // a refused stream is not destroyed
  EXPECT_TRUE(s->writes.empty());
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_NETWORK_ERR);
  EXPECT_EQ(hs().last()->newStreamResult, NPERR_GENERIC_ERROR);
}

TEST_F(StreamTest, NegativeWriteEndsWithANetworkError) {
  tp->writeResult = -1;
  TpStream* s = loadFile("doc.pdf", pattern(1000));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->destroyed);
  EXPECT_EQ(s->reason, NPRES_NETWORK_ERR);
  // The first negative result ends the stream; the host must not offer the same bytes again.
  EXPECT_EQ(hs().last()->writeCalls, 1);
}

TEST_F(StreamTest, UserStopsADownload) {
  tp->writeReady = 0;  // the download cannot finish by itself
  std::string url = fileURL(writeFile("doc.pdf", pattern(1000)));
  ASSERT_EQ(npn().geturlnotify(inst->npp(), url.c_str(), nullptr, &gToken), NPERR_NO_ERROR);
  ASSERT_TRUE(waitFor([&] { return tp->find(url) != nullptr; }));
  ASSERT_EQ(hs().active(inst).size(), 1u);
  int id = hs().active(inst)[0];
  // No plug-in call is running here, so stop() acts at once: the stream is destroyed and the
  // notification sent before it returns, without a turn of the loop.
  EXPECT_EQ(hs().stop(id), NPERR_NO_ERROR);
  TpStream* s = tp->find(url);
  EXPECT_TRUE(s->destroyed);
  EXPECT_EQ(s->reason, NPRES_USER_BREAK);
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_USER_BREAK);
  // The id is used up by the first stop. A second one must be refused and must not destroy or
  // notify again.
  EXPECT_EQ(hs().stop(id), NPERR_INVALID_PARAM);
  EXPECT_FALSE(hs().busy());
}

TEST_F(StreamTest, StopFromInsideAWriteWaitsForTheWriteToReturn) {
  std::string url = fileURL(writeFile("doc.pdf", pattern(100000)));
  // At 1000 bytes a turn the file needs at least 100 writes, so the load is far from done when the
  // first write asks for the stop.
  tp->writeReady = 1000;
  bool destroyedInside = false;
  tp->onWrite = [&](TpStream& s, int32, int32) {
    if (s.writes.size() == 1) {
      EXPECT_EQ(hs().stop(hs().active(inst)[0]), NPERR_NO_ERROR);
      // The flag is read right after stop() returns, still inside the plug-in's write. Destroying
      // the stream at that point would take it away from a function that is using it, so the host
      // has to wait until the write returns.
      destroyedInside = s.destroyed;
    }
  };
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(destroyedInside);
  EXPECT_EQ(s->writes.size(), 1u);
  EXPECT_EQ(s->reason, NPRES_USER_BREAK);
}

TEST_F(StreamTest, PlugInEndsAStreamItself) {
  tp->writeReady = 1000;
  std::string url = fileURL(writeFile("doc.pdf", pattern(50000)));
  tp->onWrite = [&](TpStream& s, int32, int32) {
    // The plug-in calls back into the host from within its second write. The host must cope with
    // losing the stream there and make no third write, though 50000 bytes would need at least 50.
    if (s.writes.size() == 2) {
      EXPECT_EQ(npn().destroystream(inst->npp(), s.stream, NPRES_USER_BREAK), NPERR_NO_ERROR);
    }
  };
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->writes.size(), 2u);
  EXPECT_EQ(s->reason, NPRES_USER_BREAK);
  // This stream was never handed out by the host, so the call must be refused without touching any
  // other stream.
  NPStream stranger{};
  EXPECT_EQ(npn().destroystream(inst->npp(), &stranger, NPRES_DONE), NPERR_INVALID_PARAM);
}

TEST_F(StreamTest, InstanceEndEndsItsStreams) {
  // An NP_SEEK stream is not finished by its last byte, since the plug-in may still ask for
  // ranges. That keeps done.pdf open until the instance ends.
  tp->streamType = NP_SEEK;
  std::string done = fileURL(writeFile("done.pdf", pattern(100)));
  std::string held = fileURL(writeFile("held.pdf", pattern(100)));
  ASSERT_EQ(npn().geturl(inst->npp(), done.c_str(), nullptr), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  // This is set only after done.pdf has arrived in full. From here on the plug-in accepts nothing,
  // so held.pdf is still incomplete when the instance goes.
  tp->writeReady = 0;
  ASSERT_EQ(npn().geturlnotify(inst->npp(), held.c_str(), nullptr, &gToken), NPERR_NO_ERROR);
  ASSERT_TRUE(waitFor([&] { return tp->find(held) != nullptr; }));
  ASSERT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  ASSERT_TRUE(tp->find(done)->destroyed);
  EXPECT_EQ(tp->find(done)->reason, NPRES_DONE);  // everything had arrived
  ASSERT_TRUE(tp->find(held)->destroyed);
  EXPECT_EQ(tp->find(held)->reason, NPRES_USER_BREAK);
  // Only held.pdf was requested with notify data, so its notification is the only one, and it has
  // to be sent before the instance is gone.
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_USER_BREAK);
  EXPECT_TRUE(hs().active().empty());
}
