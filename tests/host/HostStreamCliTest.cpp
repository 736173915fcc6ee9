// tavohost --url: the document is streamed to the plug-in.
#include <fstream>

#include "HostFixture.h"
#include "ProcessRunner.h"

TEST(TavohostStreamCli, StreamsTheDocumentGivenByUrl) {
  TempDir dir;
  std::string path = dir.path() + "/doc.pdf";
  std::ofstream(path) << "%PDF-1.4 twenty bytes";
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--size", "120x90",
                                "--url", "file://" + path, "--run-ms", "2000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stream: file://" + path + ": 21 bytes written\n");
}

TEST(TavohostStreamCli, SaysWhenTheDocumentIsMissing) {
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--url",
                                "file:///nonexistent/doc.pdf", "--run-ms", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("stream file:///nonexistent/doc.pdf ended with reason 1"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("cannot open file:///nonexistent/doc.pdf: 11"), std::string::npos) << r.err;
}

namespace {

// Times the process blocked, so times it woke up again; being preempted on
// a busy machine does not count.
long wakeUps(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string field = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

}  // namespace

TEST(TavohostStreamCli, SleepsWithADocumentShownUntilASignalComes) {
  TempDir dir;
  std::string path = dir.path() + "/doc.pdf";
  std::ofstream(path) << "%PDF-1.4 twenty bytes";
  RunningProcess host({TAVOHOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--size", "120x90", "--url",
                       "file://" + path});
  ASSERT_GT(host.pid(), 0);
  ASSERT_TRUE(host.waitForOutput(" bytes written\n", kHangMs)) << host.output().err;
  // Nothing happens: no timer wakes the loop (a 10 ms tick would make about
  // 50 wake-ups in half a second). What the start left, such as X events
  // that come late on a busy machine, is let pass first: up to 2 s for a
  // tenth of a second without a wake-up.
  for (int span = 0; span < 20; ++span) {
    const long seen = wakeUps(host.pid());
    usleep(100 * 1000);
    if (wakeUps(host.pid()) == seen) break;
  }
  long before = wakeUps(host.pid());
  usleep(500 * 1000);
  EXPECT_LT(wakeUps(host.pid()) - before, 10);
  // The signal wakes it through its pipe.
  EXPECT_EQ(host.stop(SIGTERM).status, 0) << host.output().err;
}
