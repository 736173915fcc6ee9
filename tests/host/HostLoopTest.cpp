// The host's loop serves inputs that become ready while a stream is being
// written, not only once every byte has gone to the plug-in.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "StreamFixture.h"

namespace {

struct PipeWatch {
  int fds[2] = {-1, -1};
  XtInputId id = 0;
  int writesSeen = -1;  // the stream's writes when the input ran; -1: it has not run
  const TpStream* stream = nullptr;

  ~PipeWatch() {
    if (id) XtRemoveInput(id);
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  static void ready(XtPointer self, int* fd, XtInputId*) {
    auto* w = static_cast<PipeWatch*>(self);
    char byte;
    if (read(*fd, &byte, 1) != 1) return;
    w->writesSeen = w->stream ? int(w->stream->writes.size()) : 0;
    XtRemoveInput(w->id);
    w->id = 0;
  }
};

}  // namespace

TEST_F(StreamTest, InputReadyDuringALongStreamIsServedBeforeItEnds) {
  PipeWatch watch;
  ASSERT_EQ(pipe2(watch.fds, O_CLOEXEC), 0);
  watch.id = XtAppAddInput(host->appContext(), watch.fds[0],
                           reinterpret_cast<XtPointer>(XtInputReadMask), PipeWatch::ready, &watch);
  tp->writeReady = 102400;  // many turns of the loop for the whole file
  tp->onWrite = [&](TpStream& s, int32, int32) {
    if (s.writes.size() != 1) return;
    watch.stream = &s;
    ASSERT_EQ(write(watch.fds[1], "x", 1), 1);
  };
  std::string bytes = pattern(4 << 20, 17);
  std::string url = fileURL(writeFile("doc.pdf", bytes));
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  ASSERT_TRUE(settle());
  TpStream* s = tp->find(url);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->data == bytes);
  EXPECT_GE(watch.writesSeen, 1);
  EXPECT_LT(watch.writesSeen, int(s->writes.size()));
}

TEST_F(StreamTest, APlugInThatTakesNothingIsAskedAgainWithoutASpin) {
  tp->writeReady = 0;
  std::string bytes = pattern(300000, 3);
  std::string url = fileURL(writeFile("doc.pdf", bytes));
  ASSERT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
  TpStream* s = nullptr;
  ASSERT_TRUE(waitFor([&] {  // asked again from the loop
    s = tp->find(url);
    return s && s->writeReadyCalls > 1;
  }));
  const int asked = s->writeReadyCalls;
  host->pump(300);
  EXPECT_LT(s->writeReadyCalls - asked, 100);  // not over and over
  EXPECT_TRUE(s->writes.empty());
  tp->writeReady = 1 << 20;
  ASSERT_TRUE(settle());
  EXPECT_TRUE(s->data == bytes);
}
