// The "print" command: the record decoded, and the print output written
// through a real FIFO that the test reads as the plug-in does.
#include "Fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longer text is cut to the width and then has no zero byte at its end; shorter text is filled up
// with zeros.
Bytes Field(const std::string& text, size_t width)
{
    Bytes out(width, 0);
    std::memcpy(out.data(), text.data(), std::min(text.size(), width));
    return out;
}

Bytes U16(uint16_t value)
{
    Bytes out(2);
    std::memcpy(out.data(), &value, 2);
    return out;
}

struct Record {
    std::string viewClass = "HxEmbeddedView";
    std::string fifo;
    uint16_t printOne = 0;
    uint32_t window = 77;
    int32_t rect[4] = {0, 0, 99, 49};
    int32_t clip[4] = {0, 0, 100, 50};

    Bytes Build() const
    {
        // The pieces add up to the 144 in the first word: class at offset 4, the word 0x20 at 68,
        // FIFO path at 72, printOne at 104, window at 108, rect at 112 and clip at 128.
        // MalformedRecordsAreRefused relies on the path starting at 72.
        Bytes out = W(144) + Field(viewClass, 64) + W(0x20) + Field(fifo, 28) + W(0) + U16(printOne) + U16(0) + W(window);
        for (int32_t v : rect)
            out = out + W(uint32_t(v));
        for (int32_t v : clip)
            out = out + W(uint32_t(v));
        return out;
    }
};

// Wraps a record in three parts: the command name with its zero byte, the record's length and the
// record. The length is taken from the bytes given, so a shortened record makes a consistent frame
// and only the record's own first word still says 144.
Bytes PrintFrame(const Bytes& record)
{
    Bytes name = {'p', 'r', 'i', 'n', 't', 0};
    Bytes parts = PartBytes("CMD ", name) + PartBytes("CMDL", W(uint32_t(record.size()))) + PartBytes("CMDD", record);
    return FrameBytes(1, 0, Message(3, parts));
}

// The bytes expected from the viewer: 7, 38, 69 and so on, modulo 256. As 31 is odd, the sequence
// repeats only after 256 bytes, so a gap shows unless it is a multiple of 256 long, and then the
// total size gives it away.
Bytes Pattern(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t((i * 31 + 7) & 0xFF);
    return out;
}

// Returns 0 even if remove fails, since nftw stops the walk at any other value.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

class PrintTest : public StandinTest {
protected:
    void SetUp() override
    {
        // The record has 28 bytes for the FIFO path: a short directory.
        char pattern[] = "/tmp/tvp-XXXXXX";
        // mkdtemp writes the final name into the array itself. With "/f" the path has 17 bytes,
        // which leaves room for the zero byte in the record's 28.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fifo_ = dir_ + "/f";
    }
    void TearDown() override
    {
        if (reader_ >= 0)
            close(reader_);
        if (fd_ >= 0)
            close(fd_);
        ExpectCleanExit();
        // Set by some length cases; left in place, it would reach the viewers that later tests of
        // this process start.
        unsetenv("TAVOSTANDIN_PRINT_BYTES");
        // FTW_DEPTH visits the entries before their directory, so that remove finds it empty;
        // FTW_PHYS keeps the walk from following the link of the LinkToAFifo case.
        nftw(dir_.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    }
    void Connect()
    {
        ASSERT_NO_FATAL_FAILURE(StartLikePlugin());
        fd_ = Open(2);
        ASSERT_GE(fd_, 0);
    }
    // The FIFO made and opened for reading as the plug-in does it.
    void MakeFifo()
    {
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        // O_NONBLOCK lets the open return without a writer. The reader has to be there before the
        // print frame is sent, or the viewer's open fails as in the NoReader case.
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    // Reads the FIFO until end of file; counts the reads that returned data.
    Bytes ReadToEnd(int& reads)
    {
        Bytes out;
        reads = 0;
        // One deadline for the whole transfer, not for each read.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{reader_, POLLIN, 0};
            poll(&p, 1, 100);
            uint8_t buffer[1024];
            ssize_t n = read(reader_, buffer, sizeof buffer);
            // A read of 0 bytes means that no writer has the FIFO open. After data that is the
            // end; before any data the viewer may not have opened it yet, so the loop goes on
            // unless poll reported POLLHUP, the sign of a writer that came and went. EAGAIN means
            // a writer is there with nothing to read yet.
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                ++reads;
            } else if (n == 0 && !out.empty()) {
                return out;
            } else if (n == 0 && p.revents & POLLHUP) {
                return out;  // closed with nothing written
            } else if (n < 0 && errno != EAGAIN) {
                ADD_FAILURE() << "read: " << std::strerror(errno);
                return out;
            }
        }
        ADD_FAILURE() << "no end of file";
        return out;
    }
    // The log line expected for a record sent on connection 2. SendAndExpect takes it as a regular
    // expression, so the class and path must stay free of special characters.
    std::string RecordLine(const Record& r)
    {
        return "print 2 size=144 class=" + r.viewClass + " platform-size=32 fifo=" + r.fifo + " printone=" +
               std::to_string(r.printOne) + " window=" + std::to_string(r.window) + " rect=" +
               std::to_string(r.rect[0]) + "," + std::to_string(r.rect[1]) + "," + std::to_string(r.rect[2]) + "," +
               std::to_string(r.rect[3]) + " clip=" + std::to_string(r.clip[0]) + "," + std::to_string(r.clip[1]) +
               "," + std::to_string(r.clip[2]) + "," + std::to_string(r.clip[3]) + " reserved=0,0";
    }

    std::string dir_, fifo_;
    int reader_ = -1;
    int fd_ = -1;
};

struct LengthCase {
    const char* name;
    const char* env;      // TAVOSTANDIN_PRINT_BYTES, or null
    const char* command;  // before the print, or null
    size_t bytes;
};

// googletest calls this to show a failing case by its name instead of the raw bytes of the struct.
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class PrintLengthTest : public PrintTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(PrintLengthTest, EmbeddedPrintWritesThePatternIntoTheFifoAndClosesIt)
{
    // The variable has to be set before Connect starts the viewer; the command needs the running
    // viewer's control socket and so comes after it.
    if (GetParam().env) {
        setenv("TAVOSTANDIN_PRINT_BYTES", GetParam().env, 1);
    }
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (GetParam().command) {
        ASSERT_EQ(control_.Command(GetParam().command), "ok");
    }
    ASSERT_NO_FATAL_FAILURE(MakeFifo());
    Record r;
    r.fifo = fifo_;
    SendAndExpect(fd_, PrintFrame(r.Build()), RecordLine(r));
    int reads = 0;
    Bytes got = ReadToEnd(reads);
    EXPECT_EQ(got.size(), GetParam().bytes);
    EXPECT_TRUE(got == Pattern(GetParam().bytes)) << "the pattern, in order";
    // ReadToEnd takes at most 1024 bytes at a time, so 2500 bytes need at least three reads.
    if (GetParam().bytes > 1024) {
        EXPECT_GT(reads, 1) << "several reads";
    }
    std::string n = std::to_string(GetParam().bytes);
    EXPECT_EQ(control_.WaitLog("print-fifo 2 open .*"), "print-fifo 2 open bytes=" + n);
    EXPECT_EQ(control_.WaitLog("print-fifo 2 done .*"), "print-fifo 2 done written=" + n);
}

// FromTheCommand gives both lengths, 10 and 300000, to show that the command wins over the
// environment. 70000 and 300000 are more than the 65536 bytes a Linux pipe holds by default, so
// the viewer cannot write them in one go.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PrintLengthTest,
    ::testing::Values(LengthCase{"Default", nullptr, nullptr, 2500},
                      LengthCase{"FromTheEnvironment", "70000", nullptr, 70000},
                      LengthCase{"FromTheCommand", "10", "print-bytes 300000", 300000},
                      LengthCase{"Nothing", nullptr, "print-bytes 0", 0}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// The pattern does not fit into the pipe, so the print is still unfinished when the ping and the
// CNSR frame are answered. The read at the end shows that the rest still arrives, in order.
TEST_F(PrintTest, ReaderThatDoesNotReadNeverStallsTheViewer)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(control_.Command("print-bytes 500000"), "ok");
    ASSERT_NO_FATAL_FAILURE(MakeFifo());
    Record r;
    r.fifo = fifo_;
    SendAndExpect(fd_, PrintFrame(r.Build()), "print-fifo 2 open bytes=500000");
    EXPECT_EQ(control_.Command("ping"), "ok") << "served while the FIFO is full";
    SendAndExpect(fd_, FrameBytes(1, 0, Message(1, PartBytes("CNSR", {}))), "recv 2 data 0 CNSR:");
    int reads = 0;
    EXPECT_TRUE(ReadToEnd(reads) == Pattern(500000));
}

TEST_F(PrintTest, ReaderGoneEndsThePrint)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(control_.Command("print-bytes 1000000"), "ok");
    ASSERT_NO_FATAL_FAILURE(MakeFifo());
    Record r;
    r.fifo = fifo_;
    // Waiting for the open line makes sure that the viewer found a reader before the test takes it
    // away. How much was written by then varies, hence the open number in the expected line.
    SendAndExpect(fd_, PrintFrame(r.Build()), "print-fifo 2 open bytes=1000000");
    close(reader_);
    // Keeps TearDown from closing the same number again.
    reader_ = -1;
    EXPECT_NE(control_.WaitLog("print-fifo 2 failed reader-gone written=[0-9]+"), "");
    EXPECT_EQ(control_.Command("ping"), "ok");
}

// No FIFO is made and the record's path stays empty: a print of this class is expected to leave
// only log lines.
TEST_F(PrintTest, FullPagePrintIsOnlyLogged)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Record r;
    r.viewClass = "HxExternalView";
    r.printOne = 1;
    r.window = 0;
    std::fill(std::begin(r.rect), std::end(r.rect), 0);
    std::fill(std::begin(r.clip), std::end(r.clip), 0);
    SendAndExpect(fd_, PrintFrame(r.Build()), RecordLine(r));
    EXPECT_EQ(control_.WaitLog("print-page 2 .*"), "print-page 2 printone=1");
}

// prepare gets the path that the record will name and puts there what the viewer has to refuse.
struct FailCase {
    const char* name;
    void (*prepare)(const std::string& path);
    const char* line;
};

void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class PrintFailTest : public PrintTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(PrintFailTest, UnusableFifoIsLoggedAndNothingIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    GetParam().prepare(fifo_);
    Record r;
    r.fifo = fifo_;
    SendAndExpect(fd_, PrintFrame(r.Build()), GetParam().line);
    struct stat st;
    // lstat looks at the entry itself, so only the RegularFile case gets in here; the others have
    // nothing, a FIFO or a link at the path.
    if (lstat(fifo_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_size, 0) << "a regular file is not written";
    }
    EXPECT_EQ(control_.Command("ping"), "ok");
}

// The texts after "open" are those of ENOENT, ENXIO and ELOOP. ENXIO comes from a non-blocking
// open for writing without a reader, ELOOP from an open that refuses to follow a link.
INSTANTIATE_TEST_SUITE_P(
    Fifos, PrintFailTest,
    ::testing::Values(
        FailCase{"Missing", [](const std::string&) {}, "print-fifo 2 failed open No such file or directory"},
        FailCase{"NoReader", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
                 "print-fifo 2 failed open No such device or address"},
        FailCase{"RegularFile", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
                 "print-fifo 2 failed not-a-fifo"},
        FailCase{"LinkToAFifo",
                 [](const std::string& p) {
                     // Were the link followed, the FIFO behind it would have no reader, and the
                     // text would be that of NoReader.
                     std::string target = p + "x";
                     mkfifo(target.c_str(), 0600);
                     symlink(target.c_str(), p.c_str());
                 },
                 "print-fifo 2 failed open Too many levels of symbolic links"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST_F(PrintTest, MalformedRecordsAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Record r;
    r.fifo = fifo_;
    Bytes record = r.Build();
    // Drops the last clip value: 140 bytes arrive while the first word still says 144.
    SendAndExpect(fd_, PrintFrame(Bytes(record.begin(), record.end() - 4)), "print 2 bad length 140");
    Bytes longPath = record;
    // Bytes 72 to 99 are the whole path field; filling all 28 leaves no zero byte to end the path.
    std::memset(longPath.data() + 72, 'a', 28);
    SendAndExpect(fd_, PrintFrame(longPath), "print 2 bad fifo-not-terminated");
    r.fifo = "";
    SendAndExpect(fd_, PrintFrame(r.Build()), "print-fifo 2 failed open no-path");
    r.viewClass = "OtherView";
    SendAndExpect(fd_, PrintFrame(r.Build()), "print-ignored 2 class");
}

TEST_F(StandinTest, PrintLengthThatIsNotANumberStopsTheStart)
{
    EXPECT_EQ(FailedStartLine("TAVOSTANDIN_PRINT_BYTES", "lots"),
              "500 tavoshow cannot start: TAVOSTANDIN_PRINT_BYTES lots is not a number");
}

}  // namespace
