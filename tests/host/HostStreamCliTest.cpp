// tavohost --url: the document is streamed to the plug-in.
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <optional>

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

// The time-out in ms of the poll() that the process sleeps in (-1: none);
// nullopt while it runs or is in another call.
std::optional<long long> pollTimeout(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  unsigned long long fds = 0, count = 0, timeout = 0;
  if (!(in >> number >> std::hex >> fds >> count >> timeout) || number != SYS_poll) return std::nullopt;
  return static_cast<int>(timeout);
}

// Whether the process, once seen asleep, has no timer due within a second.
bool sleepsWithoutATimer(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  std::optional<long long> timeout;
  while (!(timeout = pollTimeout(pid)) && std::chrono::steady_clock::now() < deadline) usleep(1000);
  return timeout && (*timeout < 0 || *timeout >= 1000);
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
  // Nothing happens: the loop sleeps with no timer due (a 10 ms tick would
  // show as a time-out of 10 ms at most). It is looked at while it sleeps, as
  // other clients of the display may wake it (their windows over the host's
  // bring Expose events). What the start left is let pass first.
  bool slept = false;
  for (int look = 0; look < 100 && !slept; ++look) {
    slept = sleepsWithoutATimer(host.pid());
    if (!slept) usleep(20 * 1000);
  }
  ASSERT_TRUE(slept) << "a timer stays due within a second";
  for (int look = 0; look < 10; ++look) {
    usleep(50 * 1000);
    EXPECT_TRUE(sleepsWithoutATimer(host.pid())) << "look " << look;
  }
  // The signal wakes it through its pipe.
  EXPECT_EQ(host.stop(SIGTERM).status, 0) << host.output().err;
}
