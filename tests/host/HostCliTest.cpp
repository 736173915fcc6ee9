// The tavohost program, run as a process with the test plug-in.
#include "HostFixture.h"
#include "ProcessRunner.h"

// Starts the tavohost program with a list of arguments and judges it from outside, by exit status,
// output text and the picture it writes. The --attr pairs tell the test plug-in what to do, so no
// document is needed. Failing command lines run through one parameterised test that looks for a
// piece of the error text.
TEST(TavohostCli, PrintsAlertsAndStatusTexts) {
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--size", "120x90",
                                "--attr", "status=Loading", "--attr", "alert=Could not%20launch",
                                "--attr", "goto=http://localhost/next", "--run-ms", "100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "status: Loading\n"
            "alert: Could not launch\n"
            "navigation: http://localhost/next (target _blank)\n");
}

TEST(TavohostCli, TakesAScreenshotOfTheWindow) {
  // The directory goes away with this object, so identify has to run within the same scope.
  TempDir dir;
  std::string path = dir.path() + "/shot.png";
  ProcessResult r = runProcess({TAVOHOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--full", "--size",
                                "140x100", "--screenshot", path, "--screenshot-ms", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  ProcessResult id = runProcess({"/usr/bin/identify", "-format", "%w %h %m", path});
  ASSERT_EQ(id.status, 0) << id.err;
  // The format string ends without a newline, so the output is exactly width, height and type.
  EXPECT_EQ(id.out, "140 100 PNG");
}

struct FailureCase {
  const char* label;
  std::vector<std::string> args;
  // 2 for a command line that is turned down with the usage text, 1 when the module or its
  // instance fails to start.
  int status;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class TavohostCliFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TavohostCliFailure, ExitsWithAReason) {
  std::vector<std::string> args = {TAVOHOST_PATH};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ProcessResult r = runProcess(args);
  EXPECT_EQ(r.status, GetParam().status);
  // Looks for a part of the error text, so the words around it may change.
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// "0x5" is a width of zero and a height of 5, not a hexadecimal number. The "fail" attribute is
// given without a value and makes NPP_New return NPERR_GENERIC_ERROR, the 1 at the end of the last
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, TavohostCliFailure,
    ::testing::Values(
        FailureCase{"no plugin", {"--full"}, 2, "usage:"},
        FailureCase{"bad size", {"--plugin", TEST_PLUGIN_PATH, "--size", "0x5"}, 2, "usage:"},
        FailureCase{"missing module", {"--plugin", "/nonexistent.so"}, 1,
                    "cannot load /nonexistent.so"},
        FailureCase{"no entry points", {"--plugin", NO_ENTRIES_PATH}, 1, "NP_Initialize"},
        FailureCase{"NPP_New fails",
                    {"--plugin", TEST_PLUGIN_PATH, "--attr", "fail", "--run-ms", "0"}, 1,
                    "NPP_New failed: 1"}));
