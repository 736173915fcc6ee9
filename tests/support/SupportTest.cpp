/*
 * Checks small helpers for strings, linked lists, scaling and page modes against fixed values, and
 * a trace writer against real files. The Trace tests share the global gDbgFileHandle: a test
 * stores the opened file there before writing, because UnixDebugWriteToFile takes no handle. The
 * fixture closes it and resets it to null afterwards, so that no test inherits another's open
 * file.
 */
#include "NSConvrt.h"
#include "TC.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct CompareCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(Stricmp, PrefixEqualityIgnoringCase)
{
    // The comparison ends with the shorter string, whichever side it is on: "pa" equals "page",
    // and "" equals "guess". A difference before that end gives 1.
    const CompareCase cases[] = {
        {"", "guess", 0},       {"guess", "", 0},         {"GUESSING", "guess", 0},
        {"guest", "guess", 1},  {"pa", "page", 0},        {"pagemode", "page", 0},
        {"name", "nameddest", 0}, {"pxge", "page", 1},    {"Page", "PAGE", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stricmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Strnicmp, ComparesExactlyNBytes)
{
    EXPECT_EQ(strnicmp("FILE:/x", "file:/", 6), 0);
    // Unlike stricmp, a string that ends before the count is a difference. The result is 1
    // although "fil" sorts first, so its sign tells nothing about order.
    EXPECT_EQ(strnicmp("fil", "file:/", 6), 1);
    EXPECT_EQ(strnicmp("abc", "xyz", 0), 0);
    EXPECT_EQ(strnicmp("http:", "file:/", 6), 1);
}

TEST(Utf16ByteLen, CountsTwoBytesPerUnit)
{
    // 0xD800 is half of a surrogate pair, yet counts as a unit of its own: three units make 6
    // bytes, without the terminator.
    const unsigned short three[] = {'a', 'b', 0xD800, 0};
    const unsigned short empty[] = {0};
    EXPECT_EQ(utf16bytelen(three), 6u);
    EXPECT_EQ(utf16bytelen(empty), 0u);
    EXPECT_EQ(utf16bytelen(nullptr), 0u);
}

struct Record {
    Record* next;
    int id;
};

TEST(LinkedList, AddAppendsAndRemoveUnlinks)
{
    // The nodes live on the stack, so the list functions may relink them but must not free them.
    Record a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3}, stranger{nullptr, 9};
    Record* head = nullptr;
    AddToList(&head, &a);
    AddToList(&head, &b);
    AddToList(&head, &c);
    ASSERT_EQ(head, &a);
    ASSERT_EQ(a.next, &b);
    ASSERT_EQ(b.next, &c);
    EXPECT_EQ(c.next, nullptr);

    RemoveFromList(&head, &stranger);  // not on the list: nothing changes
    EXPECT_EQ(head, &a);
    EXPECT_EQ(a.next, &b);

    RemoveFromList(&head, &b);  // middle
    EXPECT_EQ(a.next, &c);
    // A removed node must not keep pointing into the list it left.
    EXPECT_EQ(b.next, nullptr);

    RemoveFromList(&head, &a);  // first
    EXPECT_EQ(head, &c);
    EXPECT_EQ(a.next, nullptr);

    RemoveFromList(&head, &c);  // only
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(c.next, nullptr);

    // Removing from an empty list, a null list pointer and a null node must all be harmless.
    RemoveFromList(&head, &c);  // empty list
    AddToList(nullptr, &a);
    AddToList(&head, nullptr);
    EXPECT_EQ(head, nullptr);
}

TEST(NsScaleToGxInt32, PercentToFixedPoint)
{
    // 65536 stands for 100 percent, so the result is percent * 655.36 + 0.5, truncated.
    EXPECT_EQ(nsScaleToGxInt32(100), 65536);
    EXPECT_EQ(nsScaleToGxInt32(50), 32768);
    EXPECT_EQ(nsScaleToGxInt32(0), 0);
    EXPECT_EQ(nsScaleToGxInt32(1), 655);  // 655.36 + 0.5 truncated
    EXPECT_EQ(nsScaleToGxInt32(-50), -32767);  // -32768 + 0.5 truncated toward zero
    // The product would not fit in 32 bits here, so the result stays at the limit.
    EXPECT_EQ(nsScaleToGxInt32(INT32_MAX), INT32_MAX);
    EXPECT_EQ(nsScaleToGxInt32(INT32_MIN), INT32_MIN);
}

TEST(StrtoPageMode, FirstCharacterOnly)
{
    EXPECT_EQ(strtoPageMode("bookmarks"), 8);
    EXPECT_EQ(strtoPageMode("B"), 8);
    // Case matters for this letter: "thumbs" gives 7, but "Thumbs" falls to 6, the result for
    // unrecognised and empty text. Both "b" and "B" give 8.
    EXPECT_EQ(strtoPageMode("thumbs"), 7);
    EXPECT_EQ(strtoPageMode("Thumbs"), 6);
    EXPECT_EQ(strtoPageMode("none"), 6);
    EXPECT_EQ(strtoPageMode(""), 6);
}

// Each test gets its own trace file in a private directory.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/tracetestXXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
        path_ = dir_ + "/trace";
        // An empty value is enough to turn tracing on; what counts is that the variable is set.
        setenv("TAVODEBUG", "", 1);
    }
    void TearDown() override
    {
        if (gDbgFileHandle)
            fclose(gDbgFileHandle);
        gDbgFileHandle = nullptr;
        unsetenv("TAVODEBUG");
        unlink(path_.c_str());
        // rmdir removes only an empty directory, so a test that creates a file under another name
        // must have it unlinked here too.
        unlink((dir_ + "/target").c_str());
        rmdir(dir_.c_str());
    }
    // Reads through a stream of its own, so it sees only what the writer has flushed. A file that
    // cannot be opened reads as "".
    std::string contents(const std::string& path) const
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_, path_;
};

TEST_F(Trace, WritesLinesUnchangedAndFlushed)
{
    gDbgFileHandle = UnixDebugOpenFile(path_.c_str());
    ASSERT_NE(gDbgFileHandle, nullptr);
    // The "%20b" sits in an argument, not in the format, and must come out unchanged.
    UnixDebugWriteToFile("NPP_New : url=%s", "http://h/a%20b.pdf");
    UnixDebugWriteToFile("count %d", 7);
    EXPECT_EQ(contents(path_), "NPP_New : url=http://h/a%20b.pdf\ncount 7\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Trace, SilentWithoutVariableOrFile)
{
    gDbgFileHandle = UnixDebugOpenFile(path_.c_str());
    ASSERT_NE(gDbgFileHandle, nullptr);
    // Unset after the file was opened, which shows that the variable is consulted at each write.
    unsetenv("TAVODEBUG");
    UnixDebugWriteToFile("hidden");
    EXPECT_EQ(contents(path_), "");
    setenv("TAVODEBUG", "1", 1);
    fclose(gDbgFileHandle);
    // Without this, TearDown would close the same file twice.
    gDbgFileHandle = nullptr;
    UnixDebugWriteToFile("nowhere");  // must not crash or write anywhere
    EXPECT_EQ(contents(path_), "");
}

TEST_F(Trace, AppendsToExistingFile)
{
    { std::ofstream(path_) << "earlier\n"; }
    // The mode of a file made by ofstream depends on the umask; this fixes it.
    chmod(path_.c_str(), 0600);
    gDbgFileHandle = UnixDebugOpenFile(path_.c_str());
    ASSERT_NE(gDbgFileHandle, nullptr);
    UnixDebugWriteToFile("later");
    EXPECT_EQ(contents(path_), "earlier\nlater\n");
}

TEST_F(Trace, LongLineCutAt511Characters)
{
    gDbgFileHandle = UnixDebugOpenFile(path_.c_str());
    ASSERT_NE(gDbgFileHandle, nullptr);
    std::string longText(2000, 'x');
    UnixDebugWriteToFile("%s", longText.c_str());
    // 2000 characters become 511 and the line end, 512 bytes in the file.
    EXPECT_EQ(contents(path_), std::string(511, 'x') + "\n");
}

TEST_F(Trace, PlantedLinkIsNotFollowed)
{
    std::string target = dir_ + "/target";
    { std::ofstream(target) << "victim\n"; }
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_EQ(UnixDebugOpenFile(path_.c_str()), nullptr);
    EXPECT_EQ(contents(target), "victim\n");
}

TEST_F(Trace, NonRegularFileRefused)
{
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(UnixDebugOpenFile(path_.c_str()), nullptr);  // no reader
    // O_NONBLOCK lets this open return although the FIFO has no writer. With a reader present,
    // opening for writing can succeed, so the refusal must come from the file type.
    int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(UnixDebugOpenFile(path_.c_str()), nullptr);  // opens, but is no regular file
    close(reader);
}

TEST_F(Trace, AnotherUsersFileRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    { std::ofstream(path_) << ""; }
    // Root can open the file whoever owns it, so a null result must come from a check of the
    // owner, not from the permissions.
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(UnixDebugOpenFile(path_.c_str()), nullptr);
}

}  // namespace
