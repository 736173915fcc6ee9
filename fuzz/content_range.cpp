// The reader of "Content-Range: bytes" header text at the start of a range
// answer, against a straightforward reference: the header run, the four
// line-end bytes overwritten with NUL bytes, and the numbers as sscanf reads
// them with the format "Content-Range: bytes %ld-%ld/%ld".
#include "FuzzSupport.h"
#include "NS_PDFXStreamsInternal.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kHeader[] = "Content-Range: bytes";
const size_t kHeaderLength = sizeof kHeader - 1;

struct Reference {
    ContentRangeKind kind = ContentRangeKind::NotHeader;
    size_t dataStart = 0;
    long first = 0, last = 0, total = 0;
    std::string chunk;  // the chunk as it must be afterwards
};

Reference Read(const std::string& chunk)
{
    Reference r;
    r.chunk = chunk;
    if (chunk.size() < kHeaderLength || chunk.compare(0, kHeaderLength, kHeader) != 0)
        return r;
    size_t end = kHeaderLength;
    while (end < chunk.size() && (chunk[end] == ' ' || chunk[end] == '-' || chunk[end] == '/' ||
                                  (chunk[end] >= '0' && chunk[end] <= '9')))
        ++end;
    if (end == chunk.size()) {
        r.kind = ContentRangeKind::HeaderOnly;
        return r;
    }
    const size_t cleared = std::min<size_t>(4, chunk.size() - end);
    for (size_t i = 0; i < cleared; ++i)
        r.chunk[end + i] = '\0';
    r.dataStart = end + cleared;
    const std::string text = chunk.substr(0, end);
    r.kind = sscanf(text.c_str(), "Content-Range: bytes %ld-%ld/%ld", &r.first, &r.last, &r.total) == 3
                 ? ContentRangeKind::Parsed
                 : ContentRangeKind::Unparsed;
    if (r.kind != ContentRangeKind::Parsed)
        r.first = r.last = r.total = 0;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Most inputs get the header words in front, so that the run behind
    // them is what varies.
    std::string chunk(reinterpret_cast<const char*>(data), size);
    if (!chunk.empty() && (chunk[0] & 1)) {
        chunk.erase(0, 1);
        chunk.insert(0, kHeader);
    }
    const Reference want = Read(chunk);

    // The chunk in a block of exactly its size, as the browser's buffer.
    std::unique_ptr<char[]> buffer(new char[chunk.size() ? chunk.size() : 1]);
    memcpy(buffer.get(), chunk.data(), chunk.size());
    const ContentRangeHeader got = ReadContentRangeHeader(buffer.get(), uint32_t(chunk.size()));

    FUZZ_CHECK(got.kind == want.kind, "kind " + std::to_string(int(got.kind)) + ", reference " +
                                          std::to_string(int(want.kind)));
    FUZZ_CHECK(std::string(buffer.get(), chunk.size()) == want.chunk, "the chunk was changed otherwise");
    if (want.kind == ContentRangeKind::Parsed || want.kind == ContentRangeKind::Unparsed)
        FUZZ_CHECK(got.dataStart == want.dataStart, "data start " + std::to_string(got.dataStart) + ", reference " +
                                                        std::to_string(want.dataStart));
    if (want.kind == ContentRangeKind::Parsed)
        FUZZ_CHECK(got.first == want.first && got.last == want.last && got.total == want.total,
                   "numbers " + std::to_string(got.first) + "-" + std::to_string(got.last) + "/" +
                       std::to_string(got.total) + ", reference " + std::to_string(want.first) + "-" +
                       std::to_string(want.last) + "/" + std::to_string(want.total));
    return 0;
}
