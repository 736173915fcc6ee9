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
