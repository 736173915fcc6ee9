/*
 * Produces print output without blocking the loop. Print decodes the record, and for an embedded
 * view StartJob opens the FIFO and writes at once. A job that cannot finish then is kept in jobs_,
 * and CollectWatches has Write called again when the FIFO has room. Write returns true only after
 * End has closed the descriptor, so such a job must not stay in jobs_.
 */
#include "printing.h"

#include "records.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kEmbedded[] = "HxEmbeddedView";
const char kFullPage[] = "HxExternalView";

// Writes per round of the loop and job, so that one fast reader cannot hold the loop.
constexpr int kWritesPerRound = 16;
constexpr size_t kChunk = 16384;

}  // namespace

Printer::~Printer()
{
    // Jobs still in the map are unfinished and own an open descriptor.
    for (auto& entry : jobs_)
        close(entry.second.fd);
}

void Printer::Print(int conn, const Bytes& data)
{
    std::string head = "print " + std::to_string(conn);
    PrintRecord record;
    std::string why;
    if (!DecodePrintRecord(data, record, why)) {
        log_.Line(head + " bad " + why);
        return;
    }
    log_.Line(head + " " + FormatPrintRecord(record));
    if (record.viewClass == kFullPage)
        log_.Line("print-page " + std::to_string(conn) + " printone=" + std::to_string(record.printOne));
    else if (record.viewClass == kEmbedded)
        StartJob(conn, record.fifo);
    else
        log_.Line("print-ignored " + std::to_string(conn) + " class");
}

void Printer::StartJob(int conn, const std::string& fifo)
{
    std::string head = "print-fifo " + std::to_string(conn);
    // The name comes from the peer: never follow a link, and write only into a FIFO.
    int fd = fifo.empty() ? -1 : open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    // With O_NONBLOCK, opening a FIFO that nobody is reading fails at once instead of waiting for
    // a reader.
    if (fd < 0) {
        log_.Line(head + " failed open " + (fifo.empty() ? "no-path" : std::strerror(errno)));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        log_.Line(head + " failed not-a-fifo");
        return;
    }
    Job job;
    job.conn = conn;
    job.fd = fd;
    job.total = outputLength_;
    log_.Line(head + " open bytes=" + std::to_string(job.total));
    if (!Write(job))
        jobs_[nextJob_++] = job;
}

bool Printer::Write(Job& job)
{
    uint8_t chunk[kChunk];
    for (int round = 0; round < kWritesPerRound && job.written < job.total; ++round) {
        // A total of 20000 goes out as 16384 and then 3616 bytes if the FIFO takes each chunk
        // whole.
        size_t n = size_t(std::min<uint64_t>(kChunk, job.total - job.written));
        // The pattern follows the offset in the whole output, so after a partial write the next
        // chunk continues at the right byte.
        for (size_t i = 0; i < n; ++i)
            chunk[i] = PatternByte(job.written + i);
        ssize_t done = write(job.fd, chunk, n);
        if (done > 0) {
            job.written += uint64_t(done);
            continue;
        }
        if (done < 0 && errno == EINTR)
            continue;
        // The FIFO is full: the job stays open and resumes on POLLOUT.
        if (done < 0 && errno == EAGAIN)
            return false;
        End(job, std::string("failed ") + (errno == EPIPE ? "reader-gone" : std::strerror(errno)));
        return true;
    }
    // The rounds ran out, after at most 16 * 16384 = 262144 bytes; the rest waits for a later
    // call. A total of 0 skips the loop and ends as done.
    if (job.written < job.total)
        return false;
    End(job, "done");
    return true;
}

void Printer::End(Job& job, const std::string& outcome)
{
    close(job.fd);
    job.fd = -1;
    log_.Line("print-fifo " + std::to_string(job.conn) + " " + outcome + " written=" + std::to_string(job.written));
}

void Printer::CollectWatches(std::vector<Watch>& out)
{
    for (auto& entry : jobs_)
        out.push_back({entry.second.fd, POLLOUT, [this, id = entry.first](short) {
                           // The callback looks the job up by id, so one that has since been
                           // erased is simply skipped.
                           auto it = jobs_.find(id);
                           if (it != jobs_.end() && Write(it->second))
                               jobs_.erase(it);
                       }});
}
