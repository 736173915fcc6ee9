// NPN_PostURL and NPN_PostURLNotify: buffers and files posted over HTTP, the
// answer delivered as a stream of the posted URL.
#include <cstring>

#include "HttpServer.h"
#include "StreamFixture.h"

namespace {
int gToken;
}

class PostTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // set-up would carry on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.Ok()) << server.Error();
    ScriptedHttpServer::Route reply;
    reply.body = "%FDF-1.2 reply";
    reply.contentType = "application/vnd.fdf";
    server.Set("submit", reply);
    url = server.Url("submit");
  }
  // With file set, the buffer holds the name of a file to post instead of the body itself. The
  // length is passed separately, so a body may contain zero bytes.
  NPError post(const std::string& buffer, bool file, const char* target = nullptr) {
    return npn().posturl(inst->npp(), url.c_str(), target, uint32(buffer.size()), buffer.data(),
                         file);
  }

  ScriptedHttpServer server;
  std::string url;
};

TEST_F(PostTest, BufferIsPostedAndTheAnswerComesAsAStream) {
  // The explicit length of 15 keeps the zero byte and the x after it. Built from the literal
  // alone, the string would stop after 13 characters, and the test could not show that the host
  // posts by length.
  std::string body("name=value&b=\0x", 15);
  ASSERT_EQ(post(body, false), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "POST");
  EXPECT_EQ(server.Requests()[0].body, body);
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data, "%FDF-1.2 reply");
  EXPECT_EQ(s->mime, "application/vnd.fdf");
  EXPECT_EQ(s->reason, NPRES_DONE);
  ASSERT_EQ(hs().posts().size(), 1u);
  const tavohost::PostRecord& p = hs().posts()[0];
  EXPECT_EQ(p.url, url);
  EXPECT_EQ(p.body, body);
  EXPECT_FALSE(p.file);
  EXPECT_FALSE(p.hasTarget);
  EXPECT_EQ(p.result, NPERR_NO_ERROR);
  // The two records point at each other: the post holds the id of the stream that brought the
  // answer, and that stream's record holds 1 for the first post, so posts are counted from 1
  // there.
  ASSERT_NE(hs().record(p.stream), nullptr);
  EXPECT_EQ(hs().record(p.stream)->post, 1);
}

TEST_F(PostTest, FileIsPostedByPathOrByFileURL) {
  std::string bytes = pattern(70000, 6);
  std::string path = writeFile("tmpqvXXXX", bytes);
  for (const std::string& name : {fileURL(path), path}) {
    SCOPED_TRACE(name);
    // Requests add up over both passes of the loop, so each pass compares with the count it
    // started from.
    std::size_t before = server.RequestCount();
    ASSERT_EQ(post(name, true), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    ASSERT_EQ(server.RequestCount(), before + 1);
    EXPECT_EQ(server.Requests().back().body, bytes);
    const tavohost::PostRecord& p = hs().posts().back();
    EXPECT_TRUE(p.file);
    // The record keeps the name just as the plug-in gave it, path or URL, while the body holds the
    // file's contents.
    EXPECT_EQ(p.fileName, name);
    EXPECT_EQ(p.body, bytes);
  }
}

TEST_F(PostTest, PostWithATargetIsOnlyRecorded) {
  ASSERT_EQ(post("a=1", false, "_current"), NPERR_NO_ERROR);
  ASSERT_EQ(hs().posts().size(), 1u);
  EXPECT_TRUE(hs().posts()[0].hasTarget);
  EXPECT_EQ(hs().posts()[0].target, "_current");
  EXPECT_EQ(hs().posts()[0].body, "a=1");
  // A stream of 0 means that the post started no load; the post is recorded with its body, and
  // nothing is sent.
  EXPECT_EQ(hs().posts()[0].stream, 0);
  EXPECT_TRUE(hs().records().empty());  // no load: the server is never asked
}

TEST_F(PostTest, PostURLNotifyIsNotifiedAfterTheAnswer) {
  const char body[] = "x=1";
  // The length is 3 although the array has 4 bytes, because the closing zero is not part of the
  // body.
  ASSERT_EQ(npn().posturlnotify(inst->npp(), url.c_str(), nullptr, 3, body, false, &gToken),
            NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  EXPECT_EQ(tp->events, (std::vector<std::string>{"new " + url, "destroy " + url,
                                                  "notify " + url}));
  ASSERT_EQ(tp->notifies.size(), 1u);
  EXPECT_EQ(tp->notifies[0].reason, NPRES_DONE);
  EXPECT_EQ(tp->notifies[0].notifyData, &gToken);
  EXPECT_TRUE(hs().posts()[0].notify);
}

// Each call breaks one condition: a file that is missing, a URL that cannot be posted to, a null
// buffer with a length of 3, and an instance the host does not know.
TEST_F(PostTest, PostsThatCannotBeMadeAreRefused) {
  EXPECT_EQ(post(dir.path() + "/missing", true), NPERR_FILE_NOT_FOUND);
  EXPECT_EQ(npn().posturl(inst->npp(), fileURL(dir.path() + "/x").c_str(), nullptr, 3, "a=1",
                          false),
            NPERR_INVALID_URL);
  EXPECT_EQ(npn().posturl(inst->npp(), url.c_str(), nullptr, 3, nullptr, false),
            NPERR_INVALID_PARAM);
  NPP_t stranger{};
  EXPECT_EQ(npn().posturl(&stranger, url.c_str(), nullptr, 3, "a=1", false),
            NPERR_INVALID_INSTANCE_ERROR);
  // Four calls were made but only three are recorded: a refused post is still kept with its
  // result, except when the instance is unknown.
  ASSERT_EQ(hs().posts().size(), 3u);
  EXPECT_EQ(hs().posts()[0].result, NPERR_FILE_NOT_FOUND);
  EXPECT_TRUE(hs().records().empty());
}
