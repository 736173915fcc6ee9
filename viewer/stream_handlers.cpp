// "SOPN", "PUSH", "SCLO" from the plug-in, and the files of "FOPN" and "FOpL".
#include "handlers.h"
#include "parttext.h"
#include "records.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The trailing NUL has to go before the escaping, or it would show up as "%00".
std::string Text(const Bytes& data)
{
    return LogText(PartText(data));
}

// The stream named by the message's first part, or null after logging why.
Stream* NamedStream(Viewer& viewer, const Connection& c, const Message& m, const char* event)
{
    uint32_t id;
    // The first part is read without a check, here and in the other handlers, so a message must
    // arrive with at least one part.
    if (!WordPart(&m.parts[0], id)) {
        viewer.Log().Line(Head(event, c) + " bad id");
        return nullptr;
    }
    // Looked up by connection and stream id together, the same pair OpenStream opens it under.
    Stream* s = viewer.Docs().Find(c.id, id);
    if (!s)
        viewer.Log().Line(Head(event, c) + " " + std::to_string(id) + " refused unknown-stream");
    return s;
}

std::string Counts(const Stream& s)
{
    // Starts with a space, ready to be appended to a log line.
    return " received=" + std::to_string(s.Contiguous()) + " stored=" + std::to_string(s.stored) +
           " complete=" + std::to_string(s.Complete());
}

// Size and hash of a local file of at most `maxSize` bytes as it is now;
// size -1 when it cannot be read.
void ReadFileFacts(FileRecord& file, uint64_t maxSize)
{
    std::string path = PartText(file.path);
    // The early returns leave size and hash as the caller had them.
    if (path.empty())
        return;
    // O_NONBLOCK keeps a FIFO from holding up the open, and O_NOCTTY keeps a terminal from
    // becoming the controlling one; the check for a regular file then rejects both.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= maxSize) {
        // The hash of no bytes is the start value, and each block's result is passed on to the
        // next. The hash thus covers the whole file with only 64 KiB in memory.
        uint64_t hash = Fnv1a64(nullptr, 0);
        long long size = 0;
        uint8_t buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            hash = Fnv1a64(buffer, size_t(n), hash);
            size += n;
        }
        // Zero means the end of the file was reached. After a read error n is negative, and the
        // hash of a part of the file is not recorded.
        if (n == 0) {
            file.size = size;
            file.hash = hash;
        }
    }
    close(fd);
}

// With TAVOSTANDIN_READ_PAGES=<bytes>, a seekable document is asked for page
// by page as soon as it is announced, the way a viewer reading a large
// document would; each "READ" asks for 16 pages.
void ReadByPages(Viewer& viewer, Connection& c, const Stream& s)
{
    const char* setting = getenv("TAVOSTANDIN_READ_PAGES");
    // An unset variable and a text without a leading number both give 0, which turns the paging
    // off.
    long page = setting ? strtol(setting, nullptr, 10) : 0;
    if (page <= 0 || s.mode != 2 || s.length <= 0)
        return;
    // The length comes from a signed 32-bit word in OpenStream, so every offset fits the 32-bit
    // words sent below.
    int64_t offset = 0;
    while (offset < s.length) {
        Part id{FourCC("READ"), {}};
        PutU32(id.data, s.id);
        Part ranges{FourCC("RANG"), {}};
        // A page of 100 and a length of 2500 make 25 ranges: 16 go into the first request and 9
        // into the second. With a page of 1000 the ranges are 1000, 1000 and 500 bytes, as the
        // last is cut to what is left.
        for (int i = 0; i < 16 && offset < s.length; ++i) {
            int64_t length = std::min<int64_t>(page, s.length - offset);
            PutU32(ranges.data, uint32_t(offset));
            PutU32(ranges.data, uint32_t(length));
            PutU32(ranges.data, 0);
            offset += length;
        }
        // The 12 bytes match the three words of each range above.
        ranges.data.resize(ranges.data.size() + 12, 0);  // the zero-length end record
        // A failed send ends the requests; the remaining pages are not asked for.
        if (!viewer.SendFrame(c, kFrameData, 0, BuildMessage({id, ranges}, 0)))
            return;
    }
}

}  // namespace

void ShowStream(Viewer& viewer, int conn, const Stream& s)
{
    // A stream without a URL is shown under its owner's name.
    std::string name = PartText(s.url).empty() ? s.owner : PartText(s.url);
    std::string progress = "received " + std::to_string(s.Contiguous());
    // A negative length stands for an unknown total: "received 500 bytes" instead of "received 500
    // of 2500 bytes".
    progress += s.length >= 0 ? " of " + std::to_string(s.length) + " bytes" : " bytes";
    if (s.Complete())
        progress += ", complete";
    viewer.GetViews().ShowDocument(conn, name, progress);
}

void OpenStream(Viewer& viewer, Connection& c, const Message& m)
{
    uint32_t id, length, mode;
    const Part* owner = FindPart(m, "OWNR");
    const Part* url = FindPart(m, "UREQ");
    const Part* actual = FindPart(m, "UACT");
    // The chain stops at the first fault and names it. Only when it gives null have all three
    // words been filled in and all three pointers been found, so nothing below may use them
    // earlier.
    const char* fault = !WordPart(&m.parts[0], id)          ? "id"
                        : !owner                            ? "no-OWNR"
                        : !url                              ? "no-UREQ"
                        : !actual                           ? "no-UACT"
                        : !WordPart(FindPart(m, "LEN "), length) ? "no-LEN"
                        : !WordPart(FindPart(m, "MODE"), mode)   ? "no-MODE"
                                                                 : nullptr;
    if (fault) {
        viewer.Log().Line(Head("sopn", c) + " bad " + fault);
        return;
    }
    // Opened only after every check has passed, so a bad message leaves the documents as they
    // were.
    Stream& s = viewer.Docs().Open(c.id, id);
    s.owner = PartText(owner->data);
    s.url = url->data;
    s.actual = actual->data;
    // Read as signed, so 0xFFFFFFFF becomes -1, which ShowStream and ReadByPages treat as having
    // no known length.
    s.length = int32_t(length);
    s.mode = mode;
    viewer.Log().Line(Head("sopn", c) + " " + std::to_string(id) + " owner=" + LogText(s.owner) +
                      " url=" + Text(s.url) + " uact=" + Text(s.actual) + " length=" + std::to_string(s.length) +
                      " mode=" + std::to_string(mode));
    // Both calls read the fields set above, so they have to come after them.
    ShowStream(viewer, c.id, s);
    ReadByPages(viewer, c, s);
}

void PushData(Viewer& viewer, Connection& c, const Message& m)
{
    Stream* s = NamedStream(viewer, c, m, "push");
    if (!s)
        return;
    const Part* data = FindPart(m, "PDAT");
    uint32_t offset, length;
    // The order decides which fault is named when there are several. An offset with its top bit
    // set, 0x80000000 or more, counts as negative.
    std::string why = !data                                    ? "no-PDAT"
                      : !WordPart(FindPart(m, "POFS"), offset) ? "no-POFS"
                      : !WordPart(FindPart(m, "LEN "), length) ? "no-LEN"
                      : int32_t(offset) < 0                    ? "negative-offset"
                      : s->closed                              ? "closed-stream"
                                                               : "";
    // Runs only when no fault was found, and may set `why` itself, so both kinds of refusal share
    // the log line below.
    if (why.empty())
        viewer.Docs().Push(*s, offset, data->data.data(), data->data.size(), why);
    auto head = [&] { return Head("push", c) + " " + std::to_string(s->id); };
    if (!why.empty()) {
        viewer.Log().Line(head() + " refused " + why);
        return;
    }
    // Spares the work of building the line for each push when the log is not open. The logged
    // length is the size of PDAT; the value of LEN appears as the total and has no other effect
    // here.
    if (viewer.Log().IsOpen())
        viewer.Log().Line(head() + " offset=" + std::to_string(offset) + " length=" + std::to_string(data->data.size()) +
                          " total=" + std::to_string(int32_t(length)) + Counts(*s));
    ShowStream(viewer, c.id, *s);
}

void CloseStream(Viewer& viewer, Connection& c, const Message& m)
{
    Stream* s = NamedStream(viewer, c, m, "sclo");
    if (!s)
        return;
    uint32_t reason;
    // Without a reason the stream stays open and can still take data.
    if (!WordPart(FindPart(m, "RESN"), reason)) {
        viewer.Log().Line(Head("sclo", c) + " " + std::to_string(s->id) + " bad no-RESN");
        return;
    }
    // The stream is marked, not removed: a later push finds it and is refused as closed-stream. A
    // second close replaces the reason.
    s->closed = true;
    s->reason = reason;
    viewer.Log().Line(Head("sclo", c) + " " + std::to_string(s->id) + " reason=" + std::to_string(reason) + Counts(*s));
    ShowStream(viewer, c.id, *s);
}

void OpenFile(Viewer& viewer, Connection& c, const Message& m)
{
    FileRecord file;
    // The kind is the type code of the message's first part, which tells the two file messages
    // apart in the log.
    file.kind = FormatType(m.parts[0].type);
    const Part* path = FindPart(m, "UREQ");
    const Part* fileSystem = FindPart(m, "FSYS");
    const Part* pathType = FindPart(m, "FSTP");
    const Part* url = FindPart(m, "UACT");
    // Every required part is checked before a pointer is used, so the code below needs no null
    // tests.
    const char* fault = !FindPart(m, "OWNR") ? "no-OWNR"
                        : !path              ? "no-UREQ"
                        : !fileSystem        ? "no-FSYS"
                        : !pathType          ? "no-FSTP"
                        : !url               ? "no-UACT"
                                             : nullptr;
    if (fault) {
        viewer.Log().Line(Head("file", c) + " bad " + fault);
        return;
    }
    file.owner = PartText(m.parts[0].data);
    file.path = path->data;
    file.fileSystem = PartText(fileSystem->data);
    file.pathType = PartText(pathType->data);
    file.url = url->data;
    // Comes before the log line and the view text, as both show the size. A file larger than
    // MaxStream is not hashed.
    ReadFileFacts(file, viewer.Docs().MaxStream());
    std::string line = " kind=" + file.kind + " owner=" + LogText(file.owner) + " path=" + Text(file.path) +
                       " fsys=" + LogText(file.fileSystem) + " fstp=" + LogText(file.pathType) +
                       " url=" + Text(file.url) + " size=" + std::to_string(file.size) +
                       " fnv1a64=" + (file.size < 0 ? std::string("-") : Hex64(file.hash));
    // Everything still needed from `file` is copied here and into `line`, because the next
    // statement moves the record away.
    std::string name = PartText(file.url), shown = file.size < 0 ? "no file" : "file of " + std::to_string(file.size) + " bytes";
    size_t index = viewer.Docs().AddFile(c.id, std::move(file));
    // The index is known only after AddFile, which is why `line` was built without it.
    viewer.Log().Line(Head("file", c) + " " + std::to_string(index) + line);
    viewer.GetViews().ShowDocument(c.id, name, shown);
}
