// The print FIFO and its copy procedure, called directly: where and how the
// FIFO is made, and how each road of the copy ends.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "DirEntries.h"
#include "NS_PDFXPrint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

NPPrint EmbeddedPrint()
{
    NPPrint print{};
    print.mode = NP_EMBED;
    return print;
}

// A private, short temporary directory set as TMPDIR for the test.
class PrintFifoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept to 13 characters because the FIFO's whole path, with a directory and a name below
        // this one, must fit the 28 bytes of fifoPath.
        char pattern[] = "/tmp/tfXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp_ = pattern;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }

    void TearDown() override
    {
        // The descriptor is a global that outlives the fixture, so it is closed and set back to
        // -1, the value that tests making no FIFO expect.
        if (printPipeReadFd >= 0)
            close(printPipeReadFd);
        printPipeReadFd = -1;
        unsetenv("TMPDIR");
        // Removes only an empty directory, so a test has to clear away its FIFOs and files itself.
        rmdir(tmp_.c_str());
    }

    // Makes a FIFO and answers its path; the read end stays in printPipeReadFd.
    std::string MakeFifo()
    {
        _t_PDFXPlatformPrint part{};
        NPPrint print = EmbeddedPrint();
        EXPECT_EQ(PrintPlatformInit(&part, &print), 1);
        EXPECT_EQ(part.size, 0x20u);
        // The terminator must lie inside the array, since callers pass the path on as a C string.
        // The bounded strnlen below keeps the helper within the array even when this check fails.
        EXPECT_NE(memchr(part.fifoPath, 0, sizeof part.fifoPath), nullptr);
        return std::string(part.fifoPath, strnlen(part.fifoPath, sizeof part.fifoPath));
    }

    std::string tmp_;
};

TEST_F(PrintFifoTest, EmbeddedPrintMakesAPrivateFifo)
{
    std::string path = MakeFifo();
    ASSERT_EQ(path.compare(0, tmp_.size() + 1, tmp_ + "/"), 0) << path;
    std::string dir = path.substr(0, path.rfind('/'));
    // The search starts just past the slash after tmp_, so any further slash would mean a deeper
    // level.
    EXPECT_EQ(dir.find('/', tmp_.size() + 1), std::string::npos) << "one level under TMPDIR";

    struct stat info;
    ASSERT_EQ(lstat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 includes the set-id and sticky bits, so these must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(DirEntries(dir).size(), 1u);

    ASSERT_GE(printPipeReadFd, 0);
    // A non-blocking open for reading returns at once although no writer has opened the FIFO yet;
    // a blocking one would hang here.
    EXPECT_NE(fcntl(printPipeReadFd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(printPipeReadFd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(fcntl(printPipeReadFd, F_GETFD) & FD_CLOEXEC, 0);

    // Given only the FIFO's path, the call must also remove the directory around it, or tmp_ would
    // not be empty.
    RemovePrintFifo(path.c_str());
    EXPECT_TRUE(DirEntries(tmp_).empty());
}

TEST_F(PrintFifoTest, EachPrintGetsItsOwnDirectory)
{
    std::string first = MakeFifo();
    // The second MakeFifo overwrites the global, so the first descriptor is saved here and closed
    // by the test. TearDown closes the second.
    int firstFd = printPipeReadFd;
    std::string second = MakeFifo();
    EXPECT_NE(first.substr(0, first.rfind('/')), second.substr(0, second.rfind('/')));
    close(firstFd);
    RemovePrintFifo(first.c_str());
    RemovePrintFifo(second.c_str());
    EXPECT_TRUE(DirEntries(tmp_).empty());
}

TEST_F(PrintFifoTest, FullPagePrintMakesNoFifo)
{
    _t_PDFXPlatformPrint part;
    // Filled with a non-zero pattern so that the 28 zero bytes expected below can only come from
    // the call itself.
    memset(&part, 0xAB, sizeof part);
    NPPrint print{};
    print.mode = NP_FULL;
    EXPECT_EQ(PrintPlatformInit(&part, &print), 1);
    EXPECT_EQ(part.size, 0x20u);
    EXPECT_EQ(std::string(part.fifoPath, sizeof part.fifoPath), std::string(28, '\0'));
    EXPECT_EQ(printPipeReadFd, -1);
    EXPECT_TRUE(DirEntries(tmp_).empty());
}

// TMPDIR values that cannot hold the FIFO's path in the record, or do not
// name an absolute directory, leave the FIFO under /tmp.
TEST_F(PrintFifoTest, UnusableTmpdirFallsBackToTmp)
{
    // Comes to 13 + 1 + 40 = 54 characters, well beyond the 28 bytes of the record, though it is a
    // well-formed absolute path.
    const std::string tooLong = tmp_ + "/" + std::string(40, 'd');
    const char* const values[] = {"", "relative/dir", "/", tooLong.c_str()};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        setenv("TMPDIR", value, 1);
        std::string path = MakeFifo();
        EXPECT_EQ(path.compare(0, 7, "/tmp/pr"), 0) << path;
        RemovePrintFifo(path.c_str());
        close(printPipeReadFd);
        // Closed and reset in each round, because the next MakeFifo overwrites the descriptor and
        // TearDown would close a stale number.
        printPipeReadFd = -1;
        struct stat info;
        // /tmp is shared with other programs, so the test looks for its own directory instead of
        // expecting an empty /tmp.
        EXPECT_NE(lstat(path.substr(0, path.rfind('/')).c_str(), &info), 0);
    }
}

TEST_F(PrintFifoTest, TrailingSlashesOfTmpdirAreDropped)
{
    setenv("TMPDIR", (tmp_ + "//").c_str(), 1);
    std::string path = MakeFifo();
    // Compares three characters past tmp_, the "/pr". A slash left over from TMPDIR would show up
    // as "//p" and fail.
    EXPECT_EQ(path.compare(0, tmp_.size() + 3, tmp_ + "/pr"), 0) << path;
    RemovePrintFifo(path.c_str());
    EXPECT_TRUE(DirEntries(tmp_).empty());
}

// An absolute path to a regular file is not replaced by /tmp as the values above are. Nothing can
// be created below it, so the call reports 0, opens no descriptor and leaves just the file "f"
// behind.
TEST_F(PrintFifoTest, TmpdirThatIsNotADirectoryFailsWithoutLeftovers)
{
    std::string file = tmp_ + "/f";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("TMPDIR", file.c_str(), 1);
    _t_PDFXPlatformPrint part{};
    NPPrint print = EmbeddedPrint();
    EXPECT_EQ(PrintPlatformInit(&part, &print), 0);
    EXPECT_EQ(printPipeReadFd, -1);
    EXPECT_EQ(DirEntries(tmp_), std::vector<std::string>{"f"});
    unlink(file.c_str());
}

// The copy procedure on a real pipe, registered on an application context
// of its own.
class PrintCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        XtToolkitInitialize();
        app_ = XtCreateApplicationContext();
        // Non-blocking ends let the copy procedure find the pipe empty without hanging the test,
        // which has no second thread to write.
        ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        state_.fp = out_;
        state_.context = app_;
    }

    void TearDown() override
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
        if (out_)
            fclose(out_);
        XtDestroyApplicationContext(app_);
    }

    // Keeps the descriptor in source_ because an Xt input callback gets a pointer to it, and Call
    // passes the same address. Call runs the procedure directly, without the event loop, so each
    // step is under the test's control.
    void Register(int fd)
    {
        source_ = fd;
        state_.inputId = XtAppAddInput(app_, fd, reinterpret_cast<XtPointer>(XtInputReadMask),
                                       PrintInputProc, &state_);
    }
    void Call() { PrintInputProc(&state_, &source_, &state_.inputId); }
    void Write(const std::string& bytes)
    {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string Output()
    {
        // Buffered output must reach the file before it is read back through the same stream.
        // Reading to the end leaves the position there again.
        fflush(out_);
        std::string text;
        rewind(out_);
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, out_)) > 0)
            text.append(buffer, got);
        return text;
    }

    XtAppContext app_ = nullptr;
    int fds_[2] = {-1, -1};
    FILE* out_ = nullptr;
    PrintInputState state_{};
    int source_ = -1;
};

// With reads of up to 1024 bytes, 3000 bytes take 1024 + 1024 + 952. An empty pipe whose write end
// is open is a pause and leaves done at 0; once that end is closed, read returns 0 and the copy is
// finished.
TEST_F(PrintCopyTest, CopiesWhatIsThereAndWaitsForMore)
{
    Register(fds_[0]);
    std::string first(3000, 'a');  // more than one read
    Write(first);
    Call();
    EXPECT_EQ(state_.done, 0);  // nothing more yet
    Write("bc");
    Call();
    EXPECT_EQ(state_.done, 0);
    close(fds_[1]);
    // Marks the end as closed, so TearDown does not close the number a second time.
    fds_[1] = -1;
    Call();
    EXPECT_EQ(state_.done, 1);  // end of file
    EXPECT_EQ(Output(), first + "bc");
}

TEST_F(PrintCopyTest, ShortWriteEndsTheCopy)
{
    fclose(out_);
    // Every write to /dev/full fails for want of space. Without buffering the failure shows in the
    // write itself, not at a later flush.
    out_ = fopen("/dev/full", "w");
    ASSERT_NE(out_, nullptr);
    setvbuf(out_, nullptr, _IONBF, 0);
    state_.fp = out_;
    Register(fds_[0]);
    Write(std::string(3000, 'x'));
    Call();
    EXPECT_EQ(state_.done, 1);
    char rest[4096];
    // One block of 1024 bytes was taken before the write failed, so 1976 of the 3000 must still be
    // in the pipe.
    EXPECT_EQ(read(fds_[0], rest, sizeof rest), 3000 - 1024) << "no read after the failed write";
}

// EBADF is a real error, unlike an empty pipe, so the procedure must set done; otherwise whoever
// waits for the end would wait forever.
TEST_F(PrintCopyTest, ReadErrorEndsTheCopy)
{
    Register(fds_[1]);  // the write end: reading it fails with EBADF
    Call();
    EXPECT_EQ(state_.done, 1);
    EXPECT_EQ(Output(), "");
}

}  // namespace
