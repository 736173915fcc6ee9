// The debug trace of a whole instance's road through the module in the host.
// Uses the fixed trace file (RESOURCE_LOCK npduromessages).
#include "PluginHostFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

const char kTraceFile[] = "/tmp/npduromessages";

class HostTraceTest : public PluginHostTest {
protected:
    void SetUp() override
    {
        unlink(kTraceFile);
        setenv("TAVODEBUG", "1", 1);
        PluginHostTest::SetUp();
    }
    void TearDown() override
    {
        PluginHostTest::TearDown();
        unsetenv("TAVODEBUG");
        unlink(kTraceFile);
    }

    static std::vector<std::string> TraceLines()
    {
        std::ifstream file(kTraceFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(HostTraceTest, InstanceRoadIsTraced)
{
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    tavohost::Instance* instance = NewInstance();
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    std::ostringstream window;
    window << instance->xwindow();
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
    host_->shutdown();

    // The plug-in's own lines, in this order among those of the lower layers;
    // a trailing '*' stands for the hex digits of an instance.
    const std::vector<std::string> expected = {
        "NPP_Initialize : called",
        "NPP_New : called for instance *",
        "NPP_SetWindow : called for instance *",
        "Window from browser - " + window.str(),
        "NPP_Destroy : called for instance *",
        "NPP_Shutdown : called",
    };
    auto matches = [](const std::string& line, const std::string& pattern) {
        if (pattern.back() != '*')
            return line == pattern;
        size_t prefix = pattern.size() - 1;
        return line.size() > prefix && line.compare(0, prefix, pattern, 0, prefix) == 0 &&
               line.find_first_not_of("0123456789abcdef", prefix) == std::string::npos;
    };
    std::vector<std::string> lines = TraceLines();
    ASSERT_GE(lines.size(), 4u);
    // Start-up begins with three empty lines, shutdown ends with them.
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "");
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < expected.size() && matches(line, expected[next]))
            ++next;
    }
    EXPECT_EQ(next, expected.size()) << "missing: " << (next < expected.size() ? expected[next] : "");
    auto shutdown = std::find(lines.begin(), lines.end(), "NPP_Shutdown : called");
    ASSERT_GE(lines.end() - shutdown, 4);
    EXPECT_EQ(shutdown[1] + shutdown[2] + shutdown[3], "");
}

}  // namespace
