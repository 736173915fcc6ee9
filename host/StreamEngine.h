// Inside the host's streams: one HostStream per load, fed by a local file or
// HTTP transfers and written to the plug-in from an Xt timer. Plug-in calls
// are made only from the timer, from the tests' calls and from the host's own
// instance teardown, never from inside curl's callbacks; a stream that ends
// is kept until the next timer so that no caller is left holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileFetch.h"
#include "HostStreams.h"
#include "HttpFetch.h"

namespace tavohost {

class StreamEngine;
struct HostStream;

// Bytes waiting to be written to the plug-in at their offset.
struct Segment {
  int64_t offset = 0;
  std::string bytes;
  std::size_t done = 0;  // written so far
  int source = 0;        // 0 the linear body; else the range answer's number
};

struct RangeJob;

// Receives one HTTP transfer of a stream: its linear body, or the answer of
// a range read (`job`).
class StreamSink : public HttpSink {
 public:
  StreamSink(StreamEngine& engine, int stream, RangeJob* job)
      : engine_(engine), stream_(stream), job_(job) {}
  void httpResponse(const HttpResponse& response) override;
  bool httpData(const char* data, std::size_t size) override;
  void httpDone(bool ok, const std::string& error) override;

 private:
  StreamEngine& engine_;
  int stream_;
  RangeJob* job_;  // null for the linear body
};

// Bytes first..last (inclusive; last -1: to the end) of a range read. Over
// HTTP each job is one request for ranges that follow each other, and the
// jobs of a stream run together; their answers are written in the order
// asked: a job's bytes wait in `held` until the jobs before it are done.
struct RangeJob {
  RangeJob(StreamEngine& engine, int stream, int number, int64_t first, int64_t last)
      : number(number), first(first), last(last), at(first), ends{last + 1},
        sink(engine, stream, this) {}

  int number;  // 1 up, in the order asked: the source of its first range's segments
  int64_t first;
  int64_t last;
  int64_t at;  // offset of its next byte
  std::vector<int64_t> ends;  // where each range asked for ends (exclusive), ascending
  bool partial = false;  // a 206 answer: its bytes are cut at `ends`
  bool done = false;  // every byte has come (or the transfer ended)
  std::string held;   // bytes from heldAt on that came before the job's turn
  int64_t heldAt = 0;
  StreamSink sink;
  std::unique_ptr<HttpFetch> fetch;  // after the sink: gone first
};

// Counts the plug-in calls in progress for as long as it lives.
struct InCall {
  explicit InCall(int& depth) : depth_(depth) { ++depth_; }
  ~InCall() { --depth_; }
  int& depth_;
};

struct LoadRequest {
  std::string url;
  bool document = false;
  bool notify = false;
  void* notifyData = nullptr;
  bool post = false;
  std::string body;
  int postIndex = 0;  // 1 + index in the post records
};

struct HostStream {
  HostStream(StreamEngine& engine, int id) : linearSink(engine, id, nullptr) {}

  int id = 0;
  int instance = 0;
  std::size_t record = 0;  // index in the records
  LoadRequest load;
  NPStream np{};
  std::string mime;
  std::string headers;
  bool seekable = false;

  // Source: a local file, or HTTP.
  bool local = false;
  LocalFile file;
  std::unique_ptr<HttpFetch> linear;
  StreamSink linearSink;
  bool infoReady = false;   // what NPP_NewStream needs is known
  bool linearDone = false;  // the last linear byte has arrived
  int64_t received = 0;     // linear bytes so far
  bool failed = false;
  std::string error;

  std::deque<Segment> queue;
  std::size_t queued = 0;  // bytes in the queue not yet written

  // Range reads not yet written, in the order asked; the first is written
  // now; over HTTP several are fetched at once.
  std::deque<std::unique_ptr<RangeJob>> ranges;
  int rangeCount = 0;  // ranges asked for so far: their numbers are the segments' sources

  bool opened = false;  // NPP_NewStream accepted it
  uint16 type = NP_NORMAL;
  int saveFd = -1;
  std::string savePath;
  bool saveFailed = false;

  bool endWanted = false;
  NPReason endReason = NPRES_DONE;
  bool finished = false;

  bool saves() const { return opened && (type == NP_ASFILE || type == NP_ASFILEONLY); }
  bool writes() const { return type != NP_ASFILEONLY; }
  bool rangeBusy() const { return !ranges.empty(); }
  // Everything has come and been written.
  bool complete() const {
    return opened && linearDone && !failed && queue.empty() && !rangeBusy();
  }
};

class StreamEngine {
 public:
  explicit StreamEngine(Host& host);
  ~StreamEngine();

  // Browser entries.
  NPError load(Instance& instance, const LoadRequest& request, int* id = nullptr);
  NPError post(Instance& instance, const char* url, const char* target, uint32 len,
               const char* buf, NPBool file, bool notify, void* notifyData);
  void notifyLater(Instance& instance, const char* url, void* notifyData);
  NPError requestRead(NPStream* stream, NPByteRange* ranges);
  NPError pluginDestroy(NPP npp, NPStream* stream, NPReason reason);

  // Test controls (Streams).
  NPError stop(int id, NPReason reason);
  void stopAll(int instance, NPReason reason);
  void instanceGoing(int instance);
  void closing();
  bool busy() const;
  std::vector<int> active(int instance) const;
  void setMaxWrite(int32 bytes) { maxWrite_ = bytes > 0 ? bytes : 0; }
  const std::string& saveDirectory();

  std::deque<StreamRecord> records;
  std::vector<ReadRequest> reads;
  std::vector<PostRecord> posts;
  std::vector<NotifyRecord> notifications;
  std::function<void(const StreamRecord&)> finishedHook;

  // From the transfers' sinks.
  HostStream* find(int id);
  void linearResponse(HostStream& s, const HttpResponse& response);
  bool linearData(HostStream& s, const char* data, std::size_t size);
  void rangeResponse(HostStream& s, RangeJob& job, const HttpResponse& response);
  bool rangeData(HostStream& s, RangeJob& job, const char* data, std::size_t size);
  bool holdBack(HostStream& s);  // counts a refusal; false
  void transferDone(HostStream& s, RangeJob* job, bool ok, const std::string& error);
  void schedule(unsigned long ms);

 private:
  static void onTick(XtPointer self, XtIntervalId*);
  void tick();
  enum class Next { Idle, Again, Wait };
  Next service(HostStream& s);
  bool open(HostStream& s);
  void feed(HostStream& s);
  void resumeTransfers(HostStream& s);  // those held back, once the queue is low
  void feedRangeFromFile(HostStream& s);
  void startRanges(HostStream& s);     // the HTTP requests that may run now
  void advanceRanges(HostStream& s);   // drops the jobs done; the next one's turn
  // Segment to append up to `size` bytes at `offset` to: the queue's last
  // when they continue it and it has room, else a new one.
  Segment& tail(HostStream& s, int source, int64_t offset, std::size_t size);
  bool deliver(HostStream& s);  // false when the plug-in took no more for now
  void finish(HostStream& s, NPReason reason);
  void end(HostStream& s, NPReason reason);  // now, or after the plug-in call in progress
  HostStream* byNPStream(const NPStream* stream);
  HostStream& make(Instance& instance, const LoadRequest& request);
  void enqueue(HostStream& s, int source, int64_t offset, const char* data, std::size_t size);
  void enqueueAnswer(HostStream& s, const RangeJob& job, int64_t offset, const char* data,
                     std::size_t size);
  void save(HostStream& s, int64_t offset, const char* data, std::size_t size);
  bool openSaveFile(HostStream& s);
  void describeLocal(HostStream& s);
  std::string defaultType(const HostStream& s, const std::string& path);
  void runNotifies();
  NPP nppOf(int instance);

  struct PendingNotify {
    int instance;
    std::string url;
    void* data;
  };

  Host& host_;
  HttpClient http_;
  std::map<int, std::unique_ptr<HostStream>> streams_;
  std::vector<std::unique_ptr<HostStream>> ended_;  // freed at the next tick
  std::vector<PendingNotify> notifies_;
  int nextId_ = 1;
  int depth_ = 0;  // plug-in calls in progress
  XtIntervalId timer_ = 0;
  unsigned long timerMs_ = 0;
  int retries_ = 0;  // ticks in a row that found a plug-in taking nothing
  int32 maxWrite_ = 0;
  std::string saveDir_;
};

}  // namespace tavohost
