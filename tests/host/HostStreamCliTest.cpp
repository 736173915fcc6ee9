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

// Times the process was switched out (it slept, or was made to wait).
long contextSwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(status, line))
    if (line.find("ctxt_switches:") != std::string::npos)
      total += std::stol(line.substr(line.find(':') + 1));
  return total;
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
  // 50 wake-ups; an X event that comes late may make one or two).
  long before = contextSwitches(host.pid());
  usleep(500 * 1000);
  EXPECT_LT(contextSwitches(host.pid()) - before, 10);
  // The signal wakes it through its pipe.
  EXPECT_EQ(host.stop(SIGTERM).status, 0) << host.output().err;
}
