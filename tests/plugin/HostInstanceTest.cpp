// Instances in the host: what NPP_New hands the viewer, and both roads of
// the teardown.
#include "PluginHostFixture.h"

namespace {

const char kOldAgent[] = "Mozilla/1.22 (compatible; MSIE 2.0; Mac_PowerPC)";

// Tests start with the plug-in initialized and no instance. The viewer numbers connections in
// order: the first instance is on 2, a second on 3, and the helpers take that number to pick the
// log lines.
class HostInstanceTest : public PluginHostTest {
protected:
    void SetUp() override
    {
        PluginHostTest::SetUp();
        // A failed ASSERT in the base SetUp leaves that function alone, so the failure has to be
        // looked for before the host is used.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    }

    // Waits until the instance's view was opened, so that everything NPP_New
    // sent is in the log.
    void WaitOpened(int conn) { WaitLog("recv " + std::to_string(conn) + " data 0 OWIN:.*"); }

    // The frames NPP_New sent on the connection, by first part.
    std::vector<std::string> Kinds(int conn)
    {
        std::vector<std::string> kinds;
        for (const std::string& line : Received(conn)) {
            std::vector<LoggedPart> parts = PartsOf(line);
            // A line without parts is kept as "?", so that it breaks the comparison of the list
            // instead of dropping out of it.
            kinds.push_back(parts.empty() ? "?" : parts[0].type);
        }
        return kinds;
    }

    // Byte i is (i * 7 + 1) modulo 256: 1, 8, 15 and so on. Up to 256 bytes no value repeats, so a
    // shifted or swapped byte shows.
    static std::vector<unsigned char> Pattern(size_t length)
    {
        std::vector<unsigned char> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        return bytes;
    }
};

TEST_F(HostInstanceTest, NewInstanceAnnouncesItself)
{
    tavohost::Instance* instance = NewInstance();
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    // 18 words, or 72 bytes, of which the first alone is not zero.
    std::vector<uint32_t> record(18, 0);
    record[0] = 0x00010002;
    WaitLog("recv 2 data 0 NEW_:" + HexWords(record));
}

TEST_F(HostInstanceTest, EmbedAttributesBecomeCommands)
{
    tavohost::InstanceOptions options;
    // Eight attributes give five commands, in the order of the attributes: src, width and the
    // nameddest without a value give none, and PAGE and NamedDest count like their lower-case
    // forms.
    options.attributes = {{"src", "doc.pdf"},   {"name", "x"},       {"nameddest", ""},
                          {"page", "3"},        {"pagemode", "none"}, {"PAGE", "12"},
                          {"NamedDest", "Chapter Two"}, {"width", "400"}};
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitOpened(2);

    struct Expected {
        const char* command;
        std::string value;
    };
    const Expected expected[] = {
        {"osnameddest", "x"},  {"osfzoom", "3"}, {"osfzoom", "none"},
        {"osfzoom", "12"},     {"osnameddest", "Chapter Two"},
    };
    auto commands = Messages(2, "CMD_");
    ASSERT_EQ(commands.size(), std::size(expected));
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& parts = commands[i];
        ASSERT_EQ(parts.size(), 3u) << i;
        EXPECT_EQ(Hex(parts[0].bytes.data(), parts[0].bytes.size()), HexText(expected[i].command));
        EXPECT_EQ(parts[1].type, "CMDL");
        // The length counts the closing NUL: "x" is announced as 2 bytes, "Chapter Two" as 12.
        EXPECT_EQ(WordAt(parts[1].bytes, 0), expected[i].value.size() + 1) << i;
        EXPECT_EQ(parts[2].type, "CMDD");
        // Adding the character '\0' to a std::string appends a real NUL byte, so the comparison
        // covers it.
        EXPECT_EQ(parts[2].bytes, expected[i].value + '\0') << i;
    }
}

TEST_F(HostInstanceTest, FullPageIgnoresAttributes)
{
    tavohost::InstanceOptions options;
    options.mode = NP_FULL;
    options.attributes = {{"nameddest", "here"}, {"page", "3"}};
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitOpened(2);
    // The whole list is compared, so a CMD_ frame anywhere in it would fail the test.
    EXPECT_EQ(Kinds(2), (std::vector<std::string>{"NEW_", "OWIN"}));
}

TEST_F(HostInstanceTest, SavedViewOfSeventySixBytesReachesTheViewer)
{
    tavohost::InstanceOptions options;
    options.hasSavedData = true;
    options.savedData = Pattern(76);
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitOpened(2);
    EXPECT_EQ(Kinds(2), (std::vector<std::string>{"NEW_", "SDVD", "OWIN"}));
    auto views = Messages(2, "SDVD");
    ASSERT_EQ(views.size(), 1u);
    ASSERT_EQ(views[0].size(), 1u);
    // Compared with the copy in options, because the instance's own buffer is gone by now.
    EXPECT_EQ(views[0][0].bytes, std::string(options.savedData.begin(), options.savedData.end()));
    // The plug-in took the buffer and freed it.
    EXPECT_EQ(instance->savedData()->buf, nullptr);
    EXPECT_EQ(instance->savedData()->len, 0);
}

TEST_F(HostInstanceTest, SavedDataOfOtherLengthsIsFreedWithoutEffect)
{
    int conn = 2;
    // 75 and 77 lie next to the accepted length of 76, 1 and 200 far from it.
    for (size_t length : {1, 75, 77, 200}) {
        tavohost::InstanceOptions options;
        options.hasSavedData = true;
        options.savedData = Pattern(length);
        size_t blocks = tavohost::liveBlocks();
        tavohost::Instance* instance = NewInstance(options);
        ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
        WaitOpened(conn);
        EXPECT_EQ(Kinds(conn), (std::vector<std::string>{"NEW_", "OWIN"})) << length;
        EXPECT_EQ(instance->savedData()->buf, nullptr) << length;
        EXPECT_EQ(instance->savedData()->len, 0) << length;
        EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
        // The saved block, the record and the viewer link's blocks are gone.
        EXPECT_EQ(tavohost::liveBlocks(), blocks) << length;
        // A closed connection's number is not used again: the four rounds run on 2, 3, 4 and 5.
        ++conn;
    }
}

TEST_F(HostInstanceTest, SavedDataIsLeftAloneForTheOldAgent)
{
    host_->setUserAgent(kOldAgent);
    tavohost::InstanceOptions options;
    options.hasSavedData = true;
    options.savedData = Pattern(76);
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitOpened(2);
    // Even 76 bytes, the length that is otherwise taken, bring no SDVD frame here, and the buffer
    // stays with the browser.
    EXPECT_EQ(Kinds(2), (std::vector<std::string>{"NEW_", "OWIN"}));
    ASSERT_NE(instance->savedData()->buf, nullptr);
    EXPECT_EQ(instance->savedData()->len, 76);
}

TEST_F(HostInstanceTest, BrowserDestroyClosesTheConnection)
{
    size_t blocks = tavohost::liveBlocks();
    tavohost::Instance* instance = NewInstance();
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitOpened(2);
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 CLSG:");
    WaitLog("eof 2");
    EXPECT_EQ(tavohost::liveBlocks(), blocks);
}

TEST_F(HostInstanceTest, ViewerClosingTheInstanceTearsItDown)
{
    size_t blocks = tavohost::liveBlocks();
    tavohost::Instance* instance = NewInstance();
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitOpened(2);
    EXPECT_EQ(viewer_->Command("close 2"), "ok");
    // The teardown happens while the host's loop is pumped; a null pdata is the sign that it is
    // over.
    EXPECT_TRUE(PumpUntil([&] { return instance->npp()->pdata == nullptr; }));
    EXPECT_EQ(tavohost::liveBlocks(), blocks);
    // Nothing is left for the browser's destroy, which says so.
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(tavohost::liveBlocks(), blocks);
    // A late destroy that freed the instance a second time would show here or in the block count.
    EXPECT_EQ(tavohost::badFrees(), 0u);
}

TEST_F(HostInstanceTest, InstancesHaveTheirOwnConnections)
{
    tavohost::Instance* first = NewInstance();
    tavohost::Instance* second = NewInstance();
    ASSERT_EQ(first->newResult(), NPERR_NO_ERROR);
    ASSERT_EQ(second->newResult(), NPERR_NO_ERROR);
    WaitOpened(2);
    WaitOpened(3);
    EXPECT_EQ(viewer_->Command("close 3"), "ok");
    EXPECT_TRUE(PumpUntil([&] { return second->npp()->pdata == nullptr; }));
    // Closing 3 must reach the second instance alone: the first keeps its data and can still send
    // CLSG when it is destroyed.
    EXPECT_NE(first->npp()->pdata, nullptr);
    EXPECT_EQ(host_->destroyInstance(first), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 CLSG:");
}

}  // namespace
