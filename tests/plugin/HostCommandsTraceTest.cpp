// The trace line of a script message from the viewer. Uses the fixed trace
// file (RESOURCE_LOCK npduromessages).
#include "HostCommandsFixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

// Checks which viewer messages leave a line in the plug-in's trace file by counting whole lines
// there after each command. The fixture removes the file and turns tracing on before the host
// starts, and undoes both once it has stopped.
const char kTraceFile[] = "/tmp/npduromessages";
const char kPostMessageLine[] = "NPP: XXX Inside shimPostMessage";
const char kRefusedOpenDocLine[] = "shimProcess : opendoc refused a script address";
const char kRefusedOpenDocWithParamsLine[] =
    "shimProcess : opendocwithparams refused a script address";

class HostCommandsTraceTest : public HostCommandsTest {
protected:
    void SetUp() override
    {
        // Lines left by an earlier run would be counted as well.
        unlink(kTraceFile);
        setenv("TAVODEBUG", "1", 1);
        HostCommandsTest::SetUp();
    }
    void TearDown() override
    {
        // Goes first, so that anything traced during the shutdown is removed with the file.
        HostCommandsTest::TearDown();
        unsetenv("TAVODEBUG");
        unlink(kTraceFile);
    }

    static long CountLines(const std::string& text)
    {
        std::ifstream file(kTraceFile);
        long count = 0;
        // Only a line equal to the whole text counts; a file that does not exist gives 0.
        for (std::string line; std::getline(file, line);)
            count += line == text ? 1 : 0;
        return count;
    }
};

TEST_F(HostCommandsTraceTest, ScriptMessageFromTheViewerIsTraced)
{
    Instance();
    EXPECT_EQ(CountLines(kPostMessageLine), 0);
    EXPECT_EQ(Command("psmg 2 hello"), "ok 32 PMRS:00000000");
    EXPECT_EQ(CountLines(kPostMessageLine), 1);
    // Errors have no such line.
    EXPECT_EQ(Command("pser 2 3 oops"), "ok 32 PERS:00000000");
    EXPECT_EQ(CountLines(kPostMessageLine), 1);
}

TEST_F(HostCommandsTraceTest, RefusedScriptAddressIsTraced)
{
    Instance();
    ViewerCommand("opendoc t:http://h/page.html");
    ViewerCommand("opendoc t:JavaScript:alert(1)");
    // 12 is the length of "javascript:x" and 4 that of "_top".
    ViewerCommand("opendocwithparams " + HexWords({12}) + Hex("javascript:x", 12) +
                  HexWords({4}) + Hex("_top", 4));
    EXPECT_EQ(CountLines(kRefusedOpenDocLine), 1);
    EXPECT_EQ(CountLines(kRefusedOpenDocWithParamsLine), 1);
    EXPECT_EQ(Navigations(), std::vector<std::string>{"http://h/page.html -> _current"});
}

}  // namespace
