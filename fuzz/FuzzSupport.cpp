/*
 * Shared tools of the harnesses. FuzzInput consumes the fuzzer's bytes from the front and turns
 * them into numbers and strings. The wire functions build and take apart messages and the frames
 * around them, and WriteAll and ReadAvailable move such bytes through a socket. The rest keeps a
 * process that runs many inputs tidy: a temporary directory removed at exit, descriptors compared
 * with an earlier snapshot, and an allocator pair that tracks its live blocks.
 */
#include "FuzzSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// abort skips atexit handlers, so the directory of FuzzTempDir stays behind after a failed check.
void FuzzFail(const char* file, int line, const char* condition, const std::string& detail)
{
    fprintf(stderr, "%s:%d: fuzz check failed: %s\n  %s\n", file, line, condition, detail.c_str());
    fflush(stderr);
    abort();
}

// Exhausted input reads as zeros instead of failing, so a harness can go on asking for values
// after the data ends.
uint8_t FuzzInput::U8()
{
    if (left_ == 0)
        return 0;
    --left_;
    return *data_++;
}

uint16_t FuzzInput::U16()
{
    // Low byte first, in separate statements because the order of two calls within one expression
    // is not fixed. Bytes 01 02 give 0x0201.
    uint16_t low = U8();
    return static_cast<uint16_t>(low | (U8() << 8));
}

uint32_t FuzzInput::U32()
{
    uint32_t low = U16();
    return low | (static_cast<uint32_t>(U16()) << 16);
}

uint32_t FuzzInput::Choose(uint32_t count)
{
    if (count == 0)
        return 0;
    // Takes no more bytes than the range needs: count 256 uses one, 300 uses two. Bytes 01 02 with
    // count 300 give 513 % 300 = 213. A count of 1 still uses up a byte, while 0 uses none.
    uint32_t value = count <= 0x100 ? U8() : count <= 0x10000 ? U16() : U32();
    return value % count;
}

std::string FuzzInput::Bytes(size_t count)
{
    if (count > left_)
        count = left_;
    std::string bytes(reinterpret_cast<const char*>(data_), count);
    data_ += count;
    left_ -= count;
    return bytes;
}

std::string FuzzInput::Sized(size_t maxLength)
{
    // The + 1 makes maxLength itself a possible length; Bytes then cuts the result to what is
    // left.
    return Bytes(Choose(static_cast<uint32_t>(maxLength) + 1));
}

std::string FuzzInput::Rest()
{
    return Bytes(left_);
}

std::string Word(uint32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// A word that would run past the end reads as 0, so callers that must tell the two apart check the
// size first.
uint32_t ReadWordAt(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    if (at + 4 <= bytes.size())
        memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::string FourCC(const char* code)
{
    return std::string(code, 4);
}

std::string WireMessage(const std::vector<WirePart>& parts)
{
    std::string body;
    for (const WirePart& part : parts) {
        body += part.type.substr(0, 4);
        // A type shorter than four characters is filled with spaces and a longer one is cut, so
        // the part header stays 8 bytes.
        body.append(4 - std::min<size_t>(part.type.size(), 4), ' ');
        body += Word(static_cast<uint32_t>(part.data.size()));
        body += part.data;
        // The length word counts the data alone, without this padding. Five data bytes get three
        // zeros, making a part of 8 + 5 + 3 = 16 bytes and, if it is the only one, a message size
        // of 36.
        body.append((4 - part.data.size() % 4) % 4, '\0');
    }
    const uint32_t size = static_cast<uint32_t>(20 + body.size());
    return Word(0) + Word(0) + Word(static_cast<uint32_t>(parts.size())) + Word(size) + Word(0) + body;
}

std::string WireFrame(uint32_t kind, const std::string& payload, uint32_t extra)
{
    return Word(kind) + Word(static_cast<uint32_t>(payload.size())) + Word(extra) + payload;
}

// One bad part discards the whole message: the result is then empty, just as for a message with no
// parts. Bytes after the size in the header are ignored.
std::vector<WirePart> ParseWireMessage(const std::string& message)
{
    std::vector<WirePart> parts;
    if (message.size() < 20)
        return parts;
    const uint32_t count = ReadWordAt(message, 8);
    // 64-bit, so that adding a length near 2^32 below cannot wrap and pass the bounds checks.
    const uint64_t size = ReadWordAt(message, 12);
    if (size > message.size())
        return {};
    uint64_t at = 20;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 8 > size)
            return {};
        const uint64_t length = ReadWordAt(message, static_cast<size_t>(at + 4));
        // Padding is left out of this check, so a last part may end without it; any further part
        // then fails the header check.
        if (at + 8 + length > size)
            return {};
        parts.push_back({message.substr(static_cast<size_t>(at), 4),
                         message.substr(static_cast<size_t>(at + 8), static_cast<size_t>(length))});
        at += 8 + ((length + 3) & ~uint64_t(3));
    }
    return parts;
}

std::vector<WireFrameRead> TakeWireFrames(std::string& stream)
{
    std::vector<WireFrameRead> frames;
    size_t at = 0;
    while (stream.size() - at >= 12) {
        const uint32_t length = ReadWordAt(stream, at + 4);
        // An incomplete frame stays in the stream for the next call. From 30 bytes whose first
        // frame carries 4, 16 are taken; if the next header announces 10, only 2 of them are there
        // and 14 bytes remain.
        if (stream.size() - at - 12 < length)
            break;
        frames.push_back({ReadWordAt(stream, at), ReadWordAt(stream, at + 8), stream.substr(at + 12, length)});
        at += 12 + length;
    }
    stream.erase(0, at);
    return frames;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t count = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

std::string ReadAvailable(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR)
            continue;
        // End of stream, nothing waiting and a real error all end the read alike; the caller gets
        // what came before.
        if (count <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(count));
    }
}

namespace {

std::string gTempDir;

void RemoveTempDir()
{
    if (gTempDir.empty())
        return;
    if (DIR* dir = opendir(gTempDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            // Only plain entries are unlinked; a subdirectory would stay and make rmdir fail.
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlink((gTempDir + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(gTempDir.c_str());
}

}  // namespace

const std::string& FuzzTempDir()
{
    if (gTempDir.empty()) {
        char name[] = "/tmp/tavofuzz-XXXXXX";
        if (!mkdtemp(name))
            FuzzFail(__FILE__, __LINE__, "mkdtemp", strerror(errno));
        gTempDir = name;
        // Registered once, since gTempDir is no longer empty on later calls.
        atexit(RemoveTempDir);
    }
    return gTempDir;
}

std::vector<bool> OpenDescriptors()
{
    std::vector<bool> open(1024);
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            const int fd = atoi(entry->d_name);
            // The descriptor that reads the directory is listed too but closed below, so it is
            // left out. Numbers from 1024 up are not tracked.
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd != own && fd < 1024)
                open[fd] = true;
        }
        closedir(dir);
    }
    return open;
}

void CloseNewDescriptors(const std::vector<bool>& before)
{
    const std::vector<bool> now = OpenDescriptors();
    for (int fd = 0; fd < 1024; ++fd) {
        if (now[fd] && !before[fd])
            close(fd);
    }
}

namespace {

std::set<void*>& Blocks()
{
    // Shared by both allocator functions, so a block must be released with CountedFree, and what
    // CountedBlocks still holds after a run has not been freed.
    static std::set<void*> blocks;
    return blocks;
}

}  // namespace

void* CountedAlloc(unsigned long size)
{
    void* block = malloc(size ? size : 1);
    Blocks().insert(block);
    return block;
}

void CountedFree(void* block)
{
    if (!block)
        return;
    FUZZ_CHECK(Blocks().erase(block) == 1, "a block freed twice or one that was never made");
    free(block);
}

const std::set<void*>& CountedBlocks()
{
    return Blocks();
}
