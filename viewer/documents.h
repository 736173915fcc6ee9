// The streams and files the viewer has been told of, per connection: the
// streams announced with "SOPN" (by either side) and their bytes, assembled
// by offset from "PUSH" in any order, and the files of "FOPN" and "FOpL".
// Kept after the connection ends, so that a test can look at a document
// once the plug-in has let go of it.
#pragma once
#include "wire.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Bounds on what the viewer keeps unless TAVOSTANDIN_MAX_BYTES sets one:
// pushes past them are refused.
constexpr uint64_t kMaxStreamBytes = uint64_t(4) << 30;
constexpr uint64_t kMaxAllBytes = uint64_t(4) << 30;
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;

// Bytes of a stream that a waiter wants pushed: each push takes away what it
// brings; the waiter is done when nothing is missing.
struct Awaited {
    std::vector<std::pair<uint64_t, uint64_t>> missing;  // [start, end)
    void Arrived(uint64_t start, uint64_t end);
};

struct Stream {
    uint32_t id = 0;
    std::string owner;
    Bytes url;     // "UREQ"
    Bytes actual;  // "UACT"
    int32_t length = -1;  // of the whole stream; -1 when not given
    uint32_t mode = 0;
    bool byViewer = false;  // the viewer's own "SOPN" made it
    bool closed = false;
    uint32_t reason = 0;
    // Disjoint runs of bytes that neither overlap nor touch, by offset.
    std::map<uint64_t, Bytes> runs;
    uint64_t stored = 0;
    // FNV-1a of the first `hashed` bytes (see Hash()).
    uint64_t hash = kFnvOffsetBasis;
    uint64_t hashed = 0;
    std::vector<std::weak_ptr<Awaited>> awaited;
    // Faults in the pages of the room reserved for the run at 0 while its
    // bytes come (see Prefault in documents.cpp).
    std::shared_ptr<class Prefault> prefault;

    // Bytes from offset 0 with no gap.
    uint64_t Contiguous() const;
    bool Complete() const;
    // FNV-1a of bytes 0 to Contiguous(), carried on from where it was last
    // asked for: only bytes that came since are hashed.
    uint64_t Hash();
};

struct FileRecord {
    std::string kind;  // "FOPN" or "FOpL"
    std::string owner;
    Bytes path;
    std::string fileSystem, pathType;
    Bytes url;
    long long size = -1;  // of the file when it was named; -1 when unreadable
    uint64_t hash = 0;
};

class Documents {
public:
    explicit Documents(uint64_t maxStream = kMaxStreamBytes, uint64_t maxAll = kMaxAllBytes)
        : maxStream_(maxStream), maxAll_(maxAll) {}
    void SetBounds(uint64_t maxStream, uint64_t maxAll) { maxStream_ = maxStream, maxAll_ = maxAll; }
    uint64_t MaxStream() const { return maxStream_; }

    // Announces a stream (again): a known id keeps its bytes.
    Stream& Open(int conn, uint32_t id);
    Stream* Find(int conn, uint32_t id);
    // The stream last announced on `conn` with this owner.
    Stream* FindByOwner(int conn, const std::string& owner);
    // Adds bytes at `offset`; later bytes replace earlier ones. False, with
    // the reason, when the stream would grow past the bounds. The run that
    // starts the stream is given room for the stream's length at once; the
    // stream's waiters hear what came.
    bool Push(Stream& s, uint64_t offset, const uint8_t* data, size_t length, std::string& why);
    // Files in the order named; `index` counts from 1.
    size_t AddFile(int conn, FileRecord file);
    const FileRecord* File(int conn, size_t index) const;

private:
    static void TellWaiters(Stream& s, uint64_t start, uint64_t end);

    std::map<std::pair<int, uint32_t>, Stream> streams_;
    std::map<int, std::vector<uint32_t>> order_;  // announce order per connection
    std::map<int, std::vector<FileRecord>> files_;
    uint64_t maxStream_, maxAll_;
    uint64_t allStored_ = 0;
};

// 64-bit FNV-1a.
uint64_t Fnv1a64(const uint8_t* data, size_t length, uint64_t hash = kFnvOffsetBasis);
std::string Hex64(uint64_t value);
