/*
 * Exercises the temporary-file functions on real files under /tmp, and checks file mode, link
 * handling and descriptor flags through system calls. A path obtained from TempFileGetPath is
 * opened, written, repositioned, read and closed, then released to remove the file. TempPath does
 * the releasing for most tests, even when an assertion leaves the test early. Other cases use the
 * reserved anonymous path, null streams and paths that cannot be opened.
 */
#include "TempFile.h"

#include "Descriptors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns a generated path. Releasing removes the file but leaves the string allocated, so both steps
// are needed, in this order; a null path from a failed creation skips both.
struct TempPath {
    char* path = TempFileGetPath();
    ~TempPath()
    {
        if (path) {
            TempFileReleasePath(path);
            free(path);
        }
    }
};

TEST(TempFile, PathIsPrivateFileThatLastsUntilReleased)
{
    TempPath t;
    ASSERT_NE(t.path, nullptr);
    EXPECT_EQ(strncmp(t.path, "/tmp/tmpqv", 10), 0);
    // The 10 characters of the prefix and 6 more that vary from file to file.
    EXPECT_EQ(strlen(t.path), 16u);
    struct stat st;
    // lstat examines the name itself, so a symbolic link would not pass as a regular file.
    ASSERT_EQ(lstat(t.path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TempPath other;
    ASSERT_NE(other.path, nullptr);
    EXPECT_STRNE(t.path, other.path);

    EXPECT_EQ(TempFileReleasePath(t.path), 0);
    EXPECT_NE(lstat(t.path, &st), 0);
    // The file is already gone, so a second release reports -1; the string is still valid to pass.
    EXPECT_EQ(TempFileReleasePath(t.path), -1);
    free(t.path);
    // Null keeps the destructor from releasing and freeing the path a second time.
    t.path = nullptr;
}

TEST(TempFile, WriteSeekReadRoundTrip)
{
    TempPath t;
    ASSERT_NE(t.path, nullptr);
    FILE* f = TempFileOpen(t.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(TempFileWrite(f, "hello world", 11), 11u);
    // A C stream needs a reposition or a flush between writing and reading. Offset 6 is the "w" of
    // "world".
    EXPECT_EQ(TempFileSetPos(f, 6), 0);
    char buf[16] = {};
    // Asks for 16 bytes but only 11 - 6 = 5 remain, so the count is that of bytes read. The zeroed
    // buffer supplies the terminator for the string comparison.
    EXPECT_EQ(TempFileRead(f, buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "world");
    TempFileClose(f);
}

TEST(TempFile, OpenDoesNotFollowPlantedLink)
{
    char dir[] = "/tmp/tmpfiletestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string target = std::string(dir) + "/target";
    std::string link = std::string(dir) + "/link";
    FILE* victim = fopen(target.c_str(), "w");
    fputs("keep", victim);
    fclose(victim);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(TempFileOpen(link.c_str()), nullptr);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);  // not truncated through the link
    unlink(link.c_str());
    unlink(target.c_str());
    rmdir(dir);
}

TEST(TempFile, AnonymousReservedPath)
{
    FILE* f = TempFileOpen("@@@TEMPPATH@@");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(TempFileWrite(f, "abc", 3), 3u);
    TempFileClose(f);
    struct stat st;
    // The reserved path is not used as a file name: nothing called that appears in the working
    // directory.
    EXPECT_NE(stat("@@@TEMPPATH@@", &st), 0);
}

// A path shorter than the reserved one is compared only up to its end: it
// lies here at the very end of readable memory, and once in a block of
// exactly its size.
TEST(TempFile, ShortPathIsReadOnlyToItsEnd)
{
    const long page = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // With the second page inaccessible, reading one byte past the terminator faults at once.
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    for (const char* path : {"", "/", "/no/such/x"}) {
        SCOPED_TRACE(path);
        const size_t size = strlen(path) + 1;
        // For "/" the size is 2, so the string starts two bytes before the boundary and its
        // terminator is the last readable byte.
        char* atEnd = static_cast<char*>(pages) + page - size;
        memcpy(atEnd, path, size);
        EXPECT_EQ(TempFileOpen(atEnd), nullptr);
        // A heap block with no spare bytes lets a memory checker notice an over-read as well.
        char* exact = static_cast<char*>(malloc(size));
        memcpy(exact, path, size);
        EXPECT_EQ(TempFileOpen(exact), nullptr);
        free(exact);
    }
    munmap(pages, 2 * page);
}

TEST(TempFile, OpenFilesAreCloseOnExec)
{
    TempPath t;
    ASSERT_NE(t.path, nullptr);
    // Covers both the named and the anonymous way of opening. The cast gives the list one element
    // type, as t.path is a char*.
    for (const char* path : {static_cast<const char*>(t.path), kAnonymousTempPath}) {
        FILE* f = TempFileOpen(path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_TRUE(IsCloseOnExec(fileno(f))) << path;
        TempFileClose(f);
    }
}

TEST(TempFile, NullStreamIsHarmless)
{
    char buf[4];
    TempFileClose(nullptr);
    EXPECT_EQ(TempFileSetPos(nullptr, 10), 0);
    EXPECT_EQ(TempFileRead(nullptr, buf, 4), 0u);
    EXPECT_EQ(TempFileWrite(nullptr, buf, 4), 0u);
}

TEST(TempFile, CopyWholeFilesIncludingEmpty)
{
    for (size_t size : {size_t(0), size_t(1), size_t(1024), size_t(5000)}) {
        TempPath src, dst;
        ASSERT_NE(src.path, nullptr);
        ASSERT_NE(dst.path, nullptr);
        std::string data(size, '\0');
        // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating,
        // so misplaced blocks are likely to show.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7);
        FILE* f = TempFileOpen(src.path);
        ASSERT_EQ(TempFileWrite(f, data.data(), size), size);
        TempFileClose(f);
        EXPECT_EQ(TempFileCopy(dst.path, src.path), 0) << size;
        FILE* out = fopen(dst.path, "rb");
        // One byte of extra room lets a copy that is too long return more than size from fread.
        std::string copied(size + 1, '\0');
        EXPECT_EQ(fread(copied.data(), 1, size + 1, out), size);
        fclose(out);
        copied.resize(size);
        EXPECT_EQ(copied, data) << size;
    }
}

TEST(TempFile, CopyFailsWhenSourceMissing)
{
    TempPath dst;
    EXPECT_EQ(TempFileCopy(dst.path, "/nonexistent/dir/file"), 1);
}

}  // namespace
