// Documents over HTTP larger than the host queues: the transfers pause while
// the plug-in is behind and carry on when it catches up, range reads included.
#include <gmock/gmock.h>

#include "HttpServer.h"
#include "StreamFixture.h"

namespace {

constexpr std::size_t kDocSize = 4 << 20;  // several times what the host queues
constexpr uint32 kPage = 256 << 10;

}  // namespace

class PauseTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    bytes = pattern(kDocSize, 21);
    nginx.WriteFile("doc.pdf", bytes);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    url = nginx.Url("doc.pdf");
  }

  // Opens the document with the plug-in taking nothing until the transfer
  // has paused on a full queue; then the plug-in takes `writeReady` a write.
  void openHeldBack(int32 writeReady, const std::function<void(TpStream&)>& whilePaused = {}) {
    tp->writeReady = 0;
    ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
    ASSERT_TRUE(waitFor([&] { return hs().last()->heldBack > 0 && stream(); }));
    if (whilePaused) whilePaused(*stream());
    tp->writeReady = writeReady;
    ASSERT_TRUE(waitFor([&] { return !hs().busy(); }));
  }
  TpStream* stream() { return tp->find(url); }

  // The whole document in pages, as `reads` lists of ranges.
  static std::vector<std::vector<std::pair<int32, uint32>>> pages(int reads) {
    std::vector<std::vector<std::pair<int32, uint32>>> lists(reads);
    uint32 perRead = uint32(kDocSize / kPage) / uint32(reads);
    for (uint32 i = 0; i < kDocSize / kPage; ++i)
      lists[std::min<uint32>(i / perRead, uint32(reads) - 1)].push_back({int32(i * kPage), kPage});
    return lists;
  }
  // The Range headers nginx answered with 206, once all `count` are logged.
  std::vector<std::string> servedRanges(std::size_t count) {
    std::vector<std::string> ranges;
    waitFor([&] {
      ranges.clear();
      for (auto& e : nginx.AccessLog())
        if (e.status == 206) ranges.push_back(e.range);
      return ranges.size() >= count;
    });
    return ranges;
  }

  NginxServer nginx;
  std::string bytes, url;
};

TEST_F(PauseTest, DocumentArrivesWholeAfterPausesWhateverThePlugInTakes) {
  // A slow plug-in refills the queue many times; a fast one empties it within
  // one turn of the loop.
  for (int32 writeReady : {4096, 102400, 1 << 20}) {
    SCOPED_TRACE(writeReady);
    *tp = TpStreamState();
    openHeldBack(writeReady);
    TpStream* s = stream();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->data == bytes);
    EXPECT_TRUE(s->destroyed);
    EXPECT_EQ(s->reason, NPRES_DONE);
    for (auto& w : s->writes) ASSERT_LE(w.second, writeReady);
    EXPECT_EQ(hs().last()->bytesWritten, kDocSize);
    if (writeReady == 4096) {
      EXPECT_GT(hs().last()->heldBack, 1);
    }
  }
}

TEST_F(PauseTest, RangesAskedWhileTheDocumentIsPausedAreServed) {
  tp->streamType = NP_SEEK;
  auto lists = pages(2);
  openHeldBack(102400, [&](TpStream& s) {
    for (auto& list : lists) EXPECT_EQ(requestRead(s.stream, list), NPERR_NO_ERROR);
  });
  TpStream* s = stream();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->data == bytes);
  EXPECT_FALSE(s->destroyed);  // a seekable stream stays open
  // Every byte twice: the linear body and the pages.
  EXPECT_EQ(hs().last()->bytesWritten, 2 * kDocSize);
  // The pages of a list follow each other: one request per list, both at once.
  std::vector<std::string> expected;
  for (auto& list : lists)
    expected.push_back("bytes=" + std::to_string(list.front().first) + "-" +
                       std::to_string(list.back().first + int32(list.back().second) - 1));
  EXPECT_THAT(servedRanges(expected.size()), ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(PauseTest, RangesAskedAtTheFirstWriteAreServedWhileTheDocumentRuns) {
  tp->streamType = NP_SEEK;
  tp->writeReady = 102400;
  auto lists = pages(3);
  tp->onWrite = [&](TpStream& s, int32, int32) {
    if (s.writes.size() != 1) return;
    for (auto& list : lists) EXPECT_EQ(requestRead(s.stream, list), NPERR_NO_ERROR);
  };
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(waitFor([&] { return !hs().busy(); }));
  TpStream* s = stream();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->data == bytes);
  EXPECT_EQ(hs().last()->bytesWritten, 2 * kDocSize);
  EXPECT_EQ(servedRanges(lists.size()).size(), lists.size());  // one request per list
}
