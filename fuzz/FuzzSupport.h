// Shared pieces of the fuzz harnesses: reading an input as a sequence of
// decisions, checks that end the run, and the bytes of the viewer's wire
// formats, built here independently of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A failed check ends the process, so that libFuzzer keeps the input (and a
// replay test fails).
[[noreturn]] void FuzzFail(const char* file, int line, const char* condition, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                   \
    do {                                                                \
        if (!(condition))                                               \
            FuzzFail(__FILE__, __LINE__, #condition, (detail));         \
    } while (0)

// Reads an input front to back; past its end every read gives zeros (and
// empty byte strings), so any input is a complete program.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    bool empty() const { return left_ == 0; }
    size_t left() const { return left_; }

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    bool Flag() { return (U8() & 1) != 0; }
    // A value in [0, count); 0 when count is 0.
    uint32_t Choose(uint32_t count);
    // Up to `count` bytes.
    std::string Bytes(size_t count);
    // A byte string whose length (at most maxLength) comes from the input.
    std::string Sized(size_t maxLength);
    // Everything that is left.
    std::string Rest();

private:
    const uint8_t* data_;
    size_t left_;
};

// Host-order 32-bit words, as every integer of the viewer's formats.
std::string Word(uint32_t value);
uint32_t ReadWordAt(const std::string& bytes, size_t at);
std::string FourCC(const char* code);

// One TavoComm part and a message of parts: {type; length; data; pad}.
struct WirePart {
    std::string type;  // four characters
    std::string data;
};
std::string WireMessage(const std::vector<WirePart>& parts);
// One TCT frame: {kind; length; extra} and the payload.
std::string WireFrame(uint32_t kind, const std::string& payload, uint32_t extra = 0);

// The parts of a received TavoComm message (empty when it is malformed).
std::vector<WirePart> ParseWireMessage(const std::string& message);

// Frames of a byte stream, taken from its front; what stays is an
// incomplete frame.
struct WireFrameRead {
    uint32_t kind;
    uint32_t extra;
    std::string payload;
};
std::vector<WireFrameRead> TakeWireFrames(std::string& stream);

// Socket helpers: writes everything (false when the peer has gone), reads
// what is there without blocking.
bool WriteAll(int fd, const std::string& bytes);
std::string ReadAvailable(int fd);

// A private temporary folder, removed with its files at exit.
const std::string& FuzzTempDir();

// Open descriptors among the first 1024, to close those a run leaves.
std::vector<bool> OpenDescriptors();
void CloseNewDescriptors(const std::vector<bool>& before);

// An allocator pair for the link's and the protocol client's records that
// counts the live blocks and fails on a block freed twice or never made.
void* CountedAlloc(unsigned long size);
void CountedFree(void* block);
const std::set<void*>& CountedBlocks();
