// The bytes of the host's streams: what the transfers bring, the local file
// reads, range reads, saving for NPP_StreamAsFile, and NPP_Write.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "StreamEngine.h"

namespace tavohost {
namespace {

// Turns incoming bytes into NPP_Write calls. Transfers push their blocks in through StreamSink,
// while local files are read by feed(); both end up as Segments in the stream's queue, and
// deliver() takes them from its front. A segment's source is 0 for the linear body and a range's
// own number otherwise, so that bytes of different origin are not joined. s.queued counts the
// bytes still to be written and has to change with the queue, because it decides when transfers
// pause and resume. requestRead() only lists range jobs; the timer's next feed() starts them.
constexpr std::size_t kHighWater = 1 << 20;  // queued bytes at which transfers pause
constexpr std::size_t kLowWater = kHighWater / 2;
constexpr std::size_t kSegmentMax = 1 << 20;  // bytes appended to one segment at most
constexpr std::size_t kReadBlock = 256 << 10;
constexpr int kWritesPerTick = 16;     // then the event loop gets a turn
constexpr std::size_t kMaxRanges = 1 << 16;  // longer lists are refused (and a loop ends)
constexpr std::size_t kMaxInFlight = 6;  // range requests of a stream at once, as browsers do
constexpr std::size_t kHoldMax = 128 << 10;  // bytes a range answer keeps before its turn

std::string urlPath(const std::string& url) {
  std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// The last path segment, as a safe file name.
std::string saveName(const std::string& url) {
  std::string path = urlPath(url);
  std::size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  std::string name = path.substr(path.rfind('/') + 1), out;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    out.push_back(plain ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "stream";
  return out.substr(0, 100);
}

std::string mediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  return t;
}

}  // namespace

void StreamSink::httpResponse(const HttpResponse& response) {
  // The stream is looked up by number at each callback, since it may have ended in the meantime; a
  // null job_ means the linear body.
  if (HostStream* s = engine_.find(stream_)) {
    if (job_)
      engine_.rangeResponse(*s, *job_, response);
    else
      engine_.linearResponse(*s, response);
  }
}

bool StreamSink::httpData(const char* data, std::size_t size) {
  HostStream* s = engine_.find(stream_);
  if (!s) return true;  // dropped
  return job_ ? engine_.rangeData(*s, *job_, data, size) : engine_.linearData(*s, data, size);
}

void StreamSink::httpDone(bool ok, const std::string& error) {
  if (HostStream* s = engine_.find(stream_)) engine_.transferDone(*s, job_, ok, error);
}

bool StreamEngine::holdBack(HostStream& s) {
  // The caller has not moved its offset yet, so the refused block must be offered again and then
  // lands at the same place.
  ++records[s.record].heldBack;
  return false;
}

void StreamEngine::linearResponse(HostStream& s, const HttpResponse& r) {
  StreamRecord& rc = records[s.record];
  std::string type = mediaType(r.contentType);
  if (type.empty()) type = defaultType(s, urlPath(s.load.url));
  s.mime = rc.mimeType = type;
  // Lengths that are unknown or beyond 32 bits become 0, which requestRead() reads as an unknown
  // end.
  rc.end = r.length >= 0 && r.length <= int64_t(UINT32_MAX) ? uint32(r.length) : 0;
  rc.lastModified = r.modified > 0 && r.modified <= int64_t(UINT32_MAX) ? uint32(r.modified) : 0;
  s.headers = rc.headers = r.headers;
  s.seekable = rc.seekable = r.acceptRanges;
  s.infoReady = true;
  schedule(0);
}

bool StreamEngine::linearData(HostStream& s, const char* data, std::size_t size) {
  // A stream that only wants a file bypasses the queue. Before NPP_NewStream has answered the type
  // is unknown, so the bytes are queued and open() later saves or drops them as the type demands.
  if (s.opened && !s.writes()) {
    save(s, s.received, data, size);
  } else {
    if (s.queued >= kHighWater) return holdBack(s);
    if (s.saves()) save(s, s.received, data, size);
    enqueue(s, 0, s.received, data, size);
  }
  s.received += int64_t(size);
  schedule(0);
  return true;
}

void StreamEngine::rangeResponse(HostStream&, RangeJob& job, const HttpResponse& r) {
  job.partial = r.status == 206;
  if (r.status == 206)
    job.at = r.hasContentRange ? r.rangeFirst : job.first;
  else if (r.status == 200)
    job.at = 0;  // the whole body: the server ignored the range
  else
    job.at = job.first;
}

bool StreamEngine::rangeData(HostStream& s, RangeJob& job, const char* data, std::size_t size) {
  // Only the front job writes to the queue, so answers reach the plug-in in the order asked. Bytes
  // already held must go first, so even the front job keeps adding to held until advanceRanges()
  // has emptied it.
  if (job.held.empty() && !s.ranges.empty() && s.ranges.front().get() == &job) {
    if (s.queued >= kHighWater) return holdBack(s);
    enqueueAnswer(s, job, job.at, data, size);
  } else {  // its turn has not come
    if (job.held.size() >= kHoldMax) return holdBack(s);
    if (job.held.empty()) job.heldAt = job.at;
    job.held.append(data, size);
  }
  job.at += int64_t(size);
  schedule(0);
  return true;
}

void StreamEngine::transferDone(HostStream& s, RangeJob* job, bool ok, const std::string& error) {
  if (!ok) {
    // One failed transfer, linear or range, fails the whole stream; service() ends an open one
    // after the queued bytes are written. The first error text is kept.
    s.failed = true;
    if (s.error.empty()) s.error = error;
  }
  if (job)
    job->done = true;
  else
    s.linearDone = ok;
  schedule(0);
}

Segment& StreamEngine::tail(HostStream& s, int source, int64_t offset, std::size_t size) {
  // Contiguous bytes of one answer join its last segment, unless a plug-in
  // call may be reading that segment's buffer right now.
  if (!s.queue.empty() && (depth_ == 0 || s.queue.size() > 1)) {
    Segment& last = s.queue.back();
    if (last.source == source && last.offset + int64_t(last.bytes.size()) == offset &&
        last.bytes.size() + size <= kSegmentMax)
      return last;
  }
  Segment seg;
  seg.offset = offset;
  seg.source = source;
  seg.bytes.reserve(source == 0 ? kSegmentMax : size);  // the linear body comes in many parts
  s.queue.push_back(std::move(seg));
  return s.queue.back();
}

void StreamEngine::enqueue(HostStream& s, int source, int64_t offset, const char* data,
                           std::size_t size) {
  // An empty segment would reach deliver() as a write of 0 bytes, which counts there as a plug-in
  // that cannot take more.
  if (size == 0) return;
  s.queued += size;
  tail(s, source, offset, size).bytes.append(data, size);
}

// A range answer's bytes are cut where the ranges asked for end: each is
// written on its own, as if it had been fetched alone.
void StreamEngine::enqueueAnswer(HostStream& s, const RangeJob& job, int64_t offset,
                                 const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t n = size;
    int part = 0;
    if (job.partial) {
      // ends holds the offset after each range, ascending. With ends 100 and 300, 100 bytes from
      // offset 50 are split: 50 for part 0 up to 100, then 50 for part 1.
      auto end = std::upper_bound(job.ends.begin(), job.ends.end(), offset);
      part = int(end - job.ends.begin());
      if (end != job.ends.end()) n = std::min<std::size_t>(size, std::size_t(*end - offset));
    }
    enqueue(s, job.number + part, offset, data, n);
    offset += int64_t(n);
    data += n;
    size -= n;
  }
}

bool StreamEngine::openSaveFile(HostStream& s) {
  const std::string& dir = saveDirectory();
  if (dir.empty()) return false;
  std::string path = dir + "/" + std::to_string(s.id) + "-" + saveName(s.load.url);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  s.saveFd = fd;
  s.savePath = path;
  return true;
}

void StreamEngine::save(HostStream& s, int64_t offset, const char* data, std::size_t size) {
  if (s.saveFd < 0) return;
  while (size > 0) {
    // pwrite may take only part of the block, so the rest is written at the advanced offset; 0
    // counts as failure, or the loop might not end.
    ssize_t n = ::pwrite(s.saveFd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.saveFailed = true;
      return;
    }
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
}

void StreamEngine::startRanges(HostStream& s) {
  // The limit covers the first six jobs by position, so finished answers waiting behind the front
  // one still hold their places.
  std::size_t n = std::min(s.ranges.size(), kMaxInFlight);
  for (std::size_t i = 0; i < n && !s.failed; ++i) {
    RangeJob& job = *s.ranges[i];
    // fetch is reset once the transfer has finished, so done is what keeps a job from being
    // requested twice.
    if (job.fetch || job.done) continue;
    HttpRequest http;
    http.url = s.load.url;
    http.userAgent = host_.userAgent();
    http.rangeFirst = job.first;
    http.rangeLast = job.last;
    job.fetch = std::make_unique<HttpFetch>(http_, http, job.sink);
    if (!job.fetch->started()) {
      s.failed = true;
      s.error = job.fetch->error();
      job.done = true;
    }
  }
}

void StreamEngine::advanceRanges(HostStream& s) {
  for (auto& job : s.ranges)
    if (job->fetch && job->fetch->finished()) job->fetch.reset();
  while (!s.ranges.empty()) {
    RangeJob& head = *s.ranges.front();
    if (!head.held.empty()) {  // its turn: what it kept goes to the queue
      enqueueAnswer(s, head, head.heldAt, head.held.data(), head.held.size());
      // Frees the buffer, and an empty held lets the job's later bytes go straight to the queue.
      std::string().swap(head.held);
    }
    if (!head.done) return;
    s.ranges.pop_front();
  }
}

void StreamEngine::feedRangeFromFile(HostStream& s) {
  while (!s.ranges.empty() && s.queued < kHighWater) {
    RangeJob& job = *s.ranges.front();
    int64_t last = job.last >= 0 ? job.last : INT64_MAX;
    long n = 0;
    if (job.at <= last) {
      // Kept without the + 1, which would overflow for an open range from 0, where last is
      // INT64_MAX. For bytes 0 to 9 left is 9 and want 10.
      int64_t left = last - job.at;  // bytes after the next one
      std::size_t want = left >= int64_t(kReadBlock) ? kReadBlock : std::size_t(left) + 1;
      Segment& seg = tail(s, job.number, job.at, want);
      n = s.file.read(job.at, want, &seg.bytes);
      if (seg.bytes.empty()) s.queue.pop_back();  // nothing came into a new segment
    }
    if (n < 0) {
      s.failed = true;
      s.error = s.file.path() + ": read error";
      return;
    }
    if (n == 0) {  // served, or the file ends first
      s.ranges.pop_front();
      continue;
    }
    s.queued += std::size_t(n);
    job.at += n;
  }
}

void StreamEngine::feed(HostStream& s) {
  if (s.linear && s.linear->finished()) s.linear.reset();
  if (s.failed) return;
  // Range answers first: the plug-in is waiting for them.
  if (s.local) {
    feedRangeFromFile(s);
  } else {
    advanceRanges(s);
    startRanges(s);
  }
  while (s.local && !s.linearDone && !s.failed && s.queued < kHighWater) {
    Segment& seg = tail(s, 0, s.received, kReadBlock);
    long n = s.file.read(s.received, kReadBlock, &seg.bytes);
    if (seg.bytes.empty()) s.queue.pop_back();
    if (n < 0) {
      s.failed = true;
      s.error = s.file.path() + ": read error";
      return;
    }
    if (n == 0) {
      s.linearDone = true;
      break;
    }
    s.queued += std::size_t(n);
    s.received += n;
  }
  resumeTransfers(s);
}

void StreamEngine::resumeTransfers(HostStream& s) {
  // Pausing at 1 MiB and resuming below 512 KiB keeps a transfer from stopping and starting at
  // every write.
  if (s.queued >= kLowWater) return;
  // A transfer may hand over what it holds before resume() returns.
  if (s.linear) s.linear->resume();
  std::size_t n = std::min(s.ranges.size(), kMaxInFlight);
  for (std::size_t i = 0; i < n; ++i) {
    RangeJob& job = *s.ranges[i];
    // A later job with a full hold stays paused, as rangeData() would refuse its bytes again.
    if (job.fetch && (i == 0 || job.held.size() < kHoldMax)) job.fetch->resume();
  }
}

// False means the plug-in takes nothing now, and service() then waits before it asks again.
bool StreamEngine::deliver(HostStream& s) {
  Instance* inst = host_.instanceById(s.instance);
  const NPPluginFuncs& funcs = host_.pluginFuncs();
  if (!inst) return true;
  StreamRecord& rc = records[s.record];
  for (int turn = 0; turn < kWritesPerTick && !s.queue.empty() && !s.endWanted; ++turn) {
    Segment& seg = s.queue.front();
    int32 ready = INT32_MAX;
    if (funcs.writeready) {
      InCall call(depth_);
      ready = funcs.writeready(inst->npp(), &s.np);
    }
    // The plug-in may have ended the stream or its instance from inside the call; s is still
    // valid, as finish() only moves it to ended_.
    if (s.finished || s.endWanted) return true;
    if (ready <= 0) return false;
    std::size_t n = std::min<std::size_t>(seg.bytes.size() - seg.done, std::size_t(ready));
    if (maxWrite_ > 0) n = std::min<std::size_t>(n, std::size_t(maxWrite_));
    int64_t offset = seg.offset + int64_t(seg.done);
    // NPP_Write has a signed 32-bit offset. The last byte may lie at INT32_MAX: 8 bytes from
    // 2147483640 still pass, 9 end the stream.
    if (offset > INT32_MAX || offset + int64_t(n) > int64_t(INT32_MAX) + 1) {
      s.error = "offset beyond what NPP_Write can carry";
      s.endWanted = true;
      s.endReason = NPRES_NETWORK_ERR;
      return true;
    }
    int32 took = -1;
    if (funcs.write) {
      InCall call(depth_);
      took = funcs.write(inst->npp(), &s.np, int32(offset), int32(n), &seg.bytes[seg.done]);
    } else {
      took = int32(n);  // a plug-in without NPP_Write takes what it is given
    }
    ++rc.writeCalls;
    if (s.finished) return true;
    if (took < 0) {
      s.error = "NPP_Write answered " + std::to_string(took);
      s.endWanted = true;
      s.endReason = NPRES_NETWORK_ERR;
      return true;
    }
    // An answer larger than what was offered counts as n, or done would run past the segment.
    std::size_t taken = std::min<std::size_t>(std::size_t(took), n);
    rc.bytesWritten += taken;
    seg.done += taken;
    s.queued -= taken;
    if (seg.done == seg.bytes.size()) s.queue.pop_front();
    if (taken == 0) return false;
  }
  return true;
}

NPError StreamEngine::requestRead(NPStream* stream, NPByteRange* list) {
  HostStream* s = byNPStream(stream);
  ReadRequest rr;
  rr.stream = s ? s->id : 0;
  std::size_t count = 0;
  for (NPByteRange* r = list; r && count <= kMaxRanges; r = r->next, ++count)
    rr.ranges.push_back(ByteRange{r->offset, r->length});
  std::vector<std::vector<std::pair<int64_t, int64_t>>> jobs;  // first and last of each range
  if (!list || count > kMaxRanges || !s || !s->opened) {
    rr.result = NPERR_INVALID_PARAM;
  } else if (s->type != NP_SEEK || !s->seekable) {
    rr.result = NPERR_GENERIC_ERROR;
  } else {
    int64_t end = records[s->record].end;  // 0: unknown
    for (const ByteRange& r : rr.ranges) {
      // With an end of 1000, offset -100 and length 200 give first 900 and last 1099, cut to 999.
      // Without a known end a negative offset cannot be resolved and the request fails.
      int64_t first = r.offset;
      if (first < 0) {  // counted from the end
        if (end == 0 || -first > end) {
          rr.result = NPERR_INVALID_PARAM;
          break;
        }
        first += end;
      }
      if (r.length == 0 || (end > 0 && first >= end)) continue;  // nothing to read
      int64_t last = first + int64_t(r.length) - 1;
      if (end > 0) last = std::min(last, end - 1);
      // Over HTTP a range that continues the one before joins its request.
      if (s->local || jobs.empty() || jobs.back().back().second + 1 != first) jobs.emplace_back();
      jobs.back().emplace_back(first, last);
    }
  }
  // One bad range refuses the whole list: nothing is queued unless each has passed.
  if (rr.result == NPERR_NO_ERROR) {
    for (auto& parts : jobs) {
      // Each part takes a number of its own, number + index, by which enqueueAnswer() marks its
      // segments.
      auto job = std::make_unique<RangeJob>(*this, s->id, s->rangeCount + 1, parts.front().first,
                                            parts.back().second);
      job->ends.clear();
      for (auto& part : parts) job->ends.push_back(part.second + 1);
      s->rangeCount += int(parts.size());
      s->ranges.push_back(std::move(job));
    }
    schedule(0);
  }
  reads.push_back(rr);
  return rr.result;
}

}  // namespace tavohost
