// tavohost --print-to: the page printed into a file as a browser prints it.
#include <fstream>
#include <sstream>

#include "HostFixture.h"
#include "ProcessRunner.h"

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // The whole file is copied as it is. A file that cannot be opened gives an empty string, so the
  // comparison in the test fails.
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

TEST(TavohostPrintCli, AnEmbeddedInstanceIsPrintedIntoThePostScriptFile) {
  TempDir dir;
  std::string path = dir.path() + "/page.ps";
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", SCRIPT_PLUGIN_PATH, "--size", "100x80",
                                "--attr", "printtext=HELLO", "--print-to", path, "--print-ms",
                                "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "print: 5 bytes from the plug-in in " + path + "\n");
  // The host supplies the first line and the %%EOF, and the plug-in only the 5 bytes between them.
  // No line break is added after those bytes, so %%EOF follows HELLO directly.
  EXPECT_EQ(contentOf(path), "%!PS-Adobe-3.0\nHELLO%%EOF\n");
}

// A full-page plug-in is offered the whole job first. When it reports that it has printed, the
// host has nothing to write and must not leave even an empty file behind.
TEST(TavohostPrintCli, AFullPageInstanceThatPrintsItselfWritesNoFile) {
  TempDir dir;
  std::string path = dir.path() + "/page.ps";
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", SCRIPT_PLUGIN_PATH, "--full", "--attr",
                                "printed", "--print-to", path, "--print-ms", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "print: printed by the plug-in\n");
  EXPECT_FALSE(exists(path));
}

// Without the printed attribute the plug-in declines the full-page offer. The host then has to
// fall back to the embedded way and frame the plug-in's output itself.
TEST(TavohostPrintCli, AFullPageInstanceThatDoesNotPrintIsPrintedLikeAnEmbeddedOne) {
  TempDir dir;
  std::string path = dir.path() + "/page.ps";
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", SCRIPT_PLUGIN_PATH, "--full", "--attr",
                                "printtext=XY", "--print-to", path, "--print-ms", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contentOf(path), "%!PS-Adobe-3.0\nXY%%EOF\n");
}

TEST(TavohostPrintCli, AFileThatCannotBeWrittenFailsTheRun) {
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", SCRIPT_PLUGIN_PATH, "--print-to",
                                "/nonexistent/dir/page.ps", "--print-ms", "0"});
  // The run must end with a failing status, so that a calling script notices, and the message on
  // standard error must name the file.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("print failed: /nonexistent/dir/page.ps"), std::string::npos) << r.err;
}
