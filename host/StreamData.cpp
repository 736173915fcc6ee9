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

constexpr std::size_t kHighWater = 1 << 20;  // queued bytes at which transfers pause
constexpr std::size_t kLowWater = kHighWater / 2;
constexpr std::size_t kReadBlock = 65536;
constexpr int kWritesPerTick = 16;     // then the event loop gets a turn
constexpr std::size_t kMaxRanges = 1 << 16;  // longer lists are refused (and a loop ends)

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
  if (HostStream* s = engine_.find(stream_)) {
    if (range_)
      engine_.rangeResponse(*s, response);
    else
      engine_.linearResponse(*s, response);
  }
}

bool StreamSink::httpData(const char* data, std::size_t size) {
  HostStream* s = engine_.find(stream_);
  if (!s) return true;  // dropped
  return range_ ? engine_.rangeData(*s, data, size) : engine_.linearData(*s, data, size);
}

void StreamSink::httpDone(bool ok, const std::string& error) {
  if (HostStream* s = engine_.find(stream_)) engine_.transferDone(*s, range_, ok, error);
}

bool StreamEngine::holdBack(HostStream& s) {
  ++records[s.record].heldBack;
  return false;
}

void StreamEngine::linearResponse(HostStream& s, const HttpResponse& r) {
  StreamRecord& rc = records[s.record];
  std::string type = mediaType(r.contentType);
  if (type.empty()) type = defaultType(s, urlPath(s.load.url));
  s.mime = rc.mimeType = type;
  rc.end = r.length >= 0 && r.length <= int64_t(UINT32_MAX) ? uint32(r.length) : 0;
  rc.lastModified = r.modified > 0 && r.modified <= int64_t(UINT32_MAX) ? uint32(r.modified) : 0;
  s.headers = rc.headers = r.headers;
  s.seekable = rc.seekable = r.acceptRanges;
  s.infoReady = true;
  schedule(0);
}

bool StreamEngine::linearData(HostStream& s, const char* data, std::size_t size) {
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

void StreamEngine::rangeResponse(HostStream& s, const HttpResponse& r) {
  if (r.status == 206)
    s.rangeAt = r.hasContentRange ? r.rangeFirst : s.range.first;
  else if (r.status == 200)
    s.rangeAt = 0;  // the whole body: the server ignored the range
  else
    s.rangeAt = s.range.first;
}

bool StreamEngine::rangeData(HostStream& s, const char* data, std::size_t size) {
  if (s.queued >= kHighWater) return holdBack(s);
  enqueue(s, s.rangeCount, s.rangeAt, data, size);
  s.rangeAt += int64_t(size);
  schedule(0);
  return true;
}

void StreamEngine::transferDone(HostStream& s, bool range, bool ok, const std::string& error) {
  if (!ok) {
    s.failed = true;
    if (s.error.empty()) s.error = error;
  }
  if (range)
    s.rangeActive = false;
  else
    s.linearDone = ok;
  schedule(0);
}

void StreamEngine::enqueue(HostStream& s, int source, int64_t offset, const char* data,
                           std::size_t size) {
  if (size == 0) return;
  s.queued += size;
  // Contiguous bytes of one answer join its last segment, unless a plug-in
  // call may be reading that segment's buffer right now.
  if (!s.queue.empty() && (depth_ == 0 || s.queue.size() > 1)) {
    Segment& last = s.queue.back();
    if (last.source == source && last.offset + int64_t(last.bytes.size()) == offset) {
      last.bytes.append(data, size);
      return;
    }
  }
  Segment seg;
  seg.offset = offset;
  seg.bytes.assign(data, size);
  seg.source = source;
  s.queue.push_back(std::move(seg));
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

void StreamEngine::startRange(HostStream& s) {
  s.range = s.ranges.front();
  s.ranges.pop_front();
  s.rangeActive = true;
  s.rangeAt = s.range.first;
  ++s.rangeCount;
  if (s.local) return;
  HttpRequest http;
  http.url = s.load.url;
  http.userAgent = host_.userAgent();
  http.rangeFirst = s.range.first;
  http.rangeLast = s.range.last;
  s.rangeFetch = std::make_unique<HttpFetch>(http_, http, s.rangeSink);
  if (!s.rangeFetch->started()) {
    s.failed = true;
    s.error = s.rangeFetch->error();
    s.rangeActive = false;
  }
}

void StreamEngine::feedRangeFromFile(HostStream& s) {
  while (s.rangeActive && s.queued < kHighWater) {
    int64_t last = s.range.last >= 0 ? s.range.last : INT64_MAX;
    long n = 0;
    std::string block;
    if (s.rangeAt <= last) {
      int64_t left = last - s.rangeAt;  // bytes after the next one
      std::size_t want = left >= int64_t(kReadBlock) ? kReadBlock : std::size_t(left) + 1;
      n = s.file.read(s.rangeAt, want, &block);
    }
    if (n < 0) {
      s.failed = true;
      s.error = s.file.path() + ": read error";
      s.rangeActive = false;
      return;
    }
    if (n == 0) {  // served, or the file ends first
      s.rangeActive = false;
      if (!s.ranges.empty()) startRange(s);
      continue;
    }
    enqueue(s, s.rangeCount, s.rangeAt, block.data(), std::size_t(n));
    s.rangeAt += n;
  }
}

void StreamEngine::feed(HostStream& s) {
  if (s.linear && s.linear->finished()) s.linear.reset();
  if (s.rangeFetch && s.rangeFetch->finished()) s.rangeFetch.reset();
  if (s.failed) return;
  // Range answers first: the plug-in is waiting for them.
  if (!s.rangeActive && !s.ranges.empty()) startRange(s);
  if (s.local && s.rangeActive) feedRangeFromFile(s);
  while (s.local && !s.linearDone && !s.failed && s.queued < kHighWater) {
    std::string block;
    long n = s.file.read(s.received, kReadBlock, &block);
    if (n < 0) {
      s.failed = true;
      s.error = s.file.path() + ": read error";
      return;
    }
    if (n == 0) {
      s.linearDone = true;
      break;
    }
    enqueue(s, 0, s.received, block.data(), std::size_t(n));
    s.received += n;
  }
  resumeTransfers(s);
}

void StreamEngine::resumeTransfers(HostStream& s) {
  if (s.queued >= kLowWater) return;
  // A transfer may hand over what it holds before resume() returns.
  if (s.linear) s.linear->resume();
  if (s.rangeFetch) s.rangeFetch->resume();
}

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
    if (s.finished || s.endWanted) return true;
    if (ready <= 0) return false;
    std::size_t n = std::min<std::size_t>(seg.bytes.size() - seg.done, std::size_t(ready));
    if (maxWrite_ > 0) n = std::min<std::size_t>(n, std::size_t(maxWrite_));
    int64_t offset = seg.offset + int64_t(seg.done);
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
  std::vector<RangeJob> jobs;
  if (!list || count > kMaxRanges || !s || !s->opened) {
    rr.result = NPERR_INVALID_PARAM;
  } else if (s->type != NP_SEEK || !s->seekable) {
    rr.result = NPERR_GENERIC_ERROR;
  } else {
    int64_t end = records[s->record].end;  // 0: unknown
    for (const ByteRange& r : rr.ranges) {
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
      jobs.push_back(RangeJob{first, last});
    }
  }
  if (rr.result == NPERR_NO_ERROR) {
    s->ranges.insert(s->ranges.end(), jobs.begin(), jobs.end());
    schedule(0);
  }
  reads.push_back(rr);
  return rr.result;
}

}  // namespace tavohost
