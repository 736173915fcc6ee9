// The life of the host's loads: start, NPP_NewStream, the timer, the end
// (NPP_StreamAsFile, NPP_DestroyStream, NPP_URLNotify), posts and controls.
#include "StreamEngine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tavohost {
namespace {

// Drives each load from creation to its end with one Xt timer at a time. load() makes a HostStream
// and its record and starts the file or the transfer; from then on each tick() passes the stream
// through service(), which opens it, feeds its queue, delivers to the plug-in and finishes it.
// depth_ is above 0 while a plug-in call is running: tick() then only reschedules itself and end()
// only marks the stream. finish() moves a stream from streams_ to ended_, and a later tick() frees
// it, so references held further up the stack stay valid.
constexpr unsigned long kRetryMs = 10;  // when a plug-in call is in progress
// When NPP_WriteReady answers 0 the streams are looked at again after 1 ms,
// kQuickRetries times (a viewer a little slower than the browser), then
// after twice as long each time, up to kRetryLastMs (a viewer that stopped).
constexpr int kQuickRetries = 8;
constexpr unsigned long kRetryLastMs = 16;

}  // namespace

StreamEngine::StreamEngine(Host& host) : host_(host), http_(host.appContext()) {}

StreamEngine::~StreamEngine() {
  closing();
  ended_.clear();
  // A timer left behind would call onTick() with a pointer to a destroyed engine.
  if (timer_) XtRemoveTimeOut(timer_);
  timer_ = 0;
  if (!saveDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(saveDir_, ignored);
  }
}

void StreamEngine::closing() {
  // The instances are gone: nothing is said to the plug-in any more.
  for (auto& entry : streams_) {
    HostStream& s = *entry.second;
    s.linear.reset();
    s.ranges.clear();
    if (s.saveFd >= 0) ::close(s.saveFd);
    s.saveFd = -1;
    s.file.close();
    s.finished = true;
    records[s.record].finished = true;
    records[s.record].reason = NPRES_USER_BREAK;
    ended_.push_back(std::move(entry.second));
  }
  streams_.clear();
  notifies_.clear();
}

HostStream* StreamEngine::find(int id) {
  auto it = streams_.find(id);
  // finish() calls the plug-in before it removes the stream from the map, so a finished one can
  // still be found there and is treated as gone.
  return it == streams_.end() || it->second->finished ? nullptr : it->second.get();
}

HostStream* StreamEngine::byNPStream(const NPStream* stream) {
  if (!stream) return nullptr;
  // Only addresses are compared, so a stale pointer from the plug-in is not read through.
  for (auto& entry : streams_)
    if (&entry.second->np == stream && !entry.second->finished) return entry.second.get();
  return nullptr;
}

NPP StreamEngine::nppOf(int instance) {
  Instance* inst = host_.instanceById(instance);
  return inst ? inst->npp() : nullptr;
}

void StreamEngine::schedule(unsigned long ms) {
  if (timer_) {
    // One timer serves all streams: one with an equal or shorter delay stays, a longer one is
    // replaced.
    if (timerMs_ <= ms) return;
    XtRemoveTimeOut(timer_);
  }
  timerMs_ = ms;
  timer_ = XtAppAddTimeOut(host_.appContext(), ms, onTick, this);
}

void StreamEngine::onTick(XtPointer self, XtIntervalId*) {
  auto* e = static_cast<StreamEngine*>(self);
  // Xt timeouts fire once, so the id is dead; left set, schedule() would take it for a waiting
  // timer.
  e->timer_ = 0;
  e->tick();
}

void StreamEngine::tick() {
  if (depth_ > 0) {  // the loop was run from inside a plug-in call: not now
    schedule(kRetryMs);
    return;
  }
  ended_.clear();
  std::vector<int> ids;
  // Servicing can add or remove streams, so the numbers are copied first and each is looked up
  // again.
  for (auto& entry : streams_) ids.push_back(entry.first);
  bool again = false, wait = false;
  for (int id : ids) {
    HostStream* s = find(id);
    if (!s) continue;
    Next next = service(*s);
    again = again || next == Next::Again;
    wait = wait || next == Next::Wait;
  }
  runNotifies();
  if (again || !notifies_.empty()) {
    schedule(0);
  } else if (wait) {
    // With retries_ at 8 or less the delay is 1 ms; 9, 10, 11 and 12 give 2, 4, 8 and 16, and more
    // stays at 16.
    int doublings = std::min(retries_ - kQuickRetries, 4);
    schedule(doublings <= 0 ? 1 : std::min(1ul << doublings, kRetryLastMs));
  }
  retries_ = wait ? retries_ + 1 : 0;
}

StreamEngine::Next StreamEngine::service(HostStream& s) {
  if (s.endWanted) {
    finish(s, s.endReason);
    return Next::Idle;
  }
  if (!s.opened) {
    if (!s.infoReady) {
      // It failed before any response, so the plug-in hears of no stream, only of the URL if it
      // asked for a notification.
      if (s.failed) finish(s, NPRES_NETWORK_ERR);
      return Next::Idle;
    }
    if (!open(s)) return Next::Idle;
  }
  feed(s);
  bool took = deliver(s);
  if (s.finished) return Next::Idle;
  if (s.endWanted) {
    finish(s, s.endReason);
    return Next::Idle;
  }
  if (!took) return Next::Wait;
  // Writing may have drained the queue: a paused transfer carries on now, as
  // nothing else would wake this stream.
  resumeTransfers(s);
  // deliver() stops after kWritesPerTick writes; Again brings the rest in a new tick, after the
  // event loop had its turn.
  if (!s.queue.empty()) return Next::Again;
  if (s.failed) {
    finish(s, NPRES_NETWORK_ERR);
    return Next::Idle;
  }
  // A file has no transfer to wake the stream, so it keeps asking for a turn until it is read.
  if (s.local && (!s.linearDone || s.rangeBusy())) return Next::Again;
  // A seekable NP_SEEK stream stays open after its last byte, because requestRead() may still
  // come.
  if (s.linearDone && !s.rangeBusy() && !(s.type == NP_SEEK && s.seekable))
    finish(s, NPRES_DONE);
  return Next::Idle;
}

HostStream& StreamEngine::make(Instance& instance, const LoadRequest& request) {
  int id = nextId_++;
  StreamRecord rc;
  rc.id = id;
  rc.instance = instance.id();
  rc.url = request.url;
  rc.document = request.document;
  rc.notify = request.notify;
  rc.notifyData = request.notifyData;
  rc.post = request.postIndex;
  records.push_back(rc);
  auto s = std::make_unique<HostStream>(*this, id);
  s->id = id;
  s->instance = instance.id();
  s->record = records.size() - 1;
  s->load = request;
  HostStream& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

std::string StreamEngine::defaultType(const HostStream& s, const std::string& path) {
  if (s.load.document) {
    if (Instance* inst = host_.instanceById(s.instance)) return inst->options().mimeType;
  }
  const char* description =
      host_.module().getMIMEDescription ? host_.module().getMIMEDescription() : nullptr;
  std::string type = mimeTypeForName(path, description);
  return type.empty() ? "application/octet-stream" : type;
}

void StreamEngine::describeLocal(HostStream& s) {
  StreamRecord& rc = records[s.record];
  s.mime = rc.mimeType = defaultType(s, s.file.path());
  rc.end = s.file.size() <= int64_t(UINT32_MAX) ? uint32(s.file.size()) : 0;
  rc.lastModified = s.file.modified() > 0 && s.file.modified() <= int64_t(UINT32_MAX)
                        ? uint32(s.file.modified())
                        : 0;
  s.seekable = rc.seekable = true;
  s.infoReady = true;
}

NPError StreamEngine::load(Instance& instance, const LoadRequest& request, int* id) {
  if (isFileURL(request.url)) {
    std::string path;
    if (request.post || !fileURLPath(request.url, &path)) return NPERR_INVALID_URL;
    HostStream& s = make(instance, request);
    if (id) *id = s.id;
    s.local = true;
    if (!s.file.open(path, &s.error)) {
      finish(s, NPRES_NETWORK_ERR);  // a notify load hears of it before the call returns
      // The failure has gone out through NPP_URLNotify in finish(), so an error here would report
      // it twice.
      return request.notify ? NPERR_NO_ERROR : NPERR_FILE_NOT_FOUND;
    }
    describeLocal(s);
    schedule(0);
    return NPERR_NO_ERROR;
  }
  if (!isHttpURL(request.url)) return NPERR_INVALID_URL;
  HostStream& s = make(instance, request);
  if (id) *id = s.id;
  HttpRequest http;
  http.url = request.url;
  http.userAgent = host_.userAgent();
  http.post = request.post;
  http.body = request.body;
  s.linear = std::make_unique<HttpFetch>(http_, http, s.linearSink);
  if (!s.linear->started()) {
    s.error = s.linear->error();
    finish(s, NPRES_NETWORK_ERR);
    return request.notify ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
  }
  return NPERR_NO_ERROR;
}

NPError StreamEngine::post(Instance& instance, const char* url, const char* target, uint32 len,
                           const char* buf, NPBool file, bool notify, void* notifyData) {
  PostRecord pr;
  pr.instance = instance.id();
  pr.url = url ? url : "";
  pr.hasTarget = target != nullptr;
  pr.target = target ? target : "";
  pr.file = file != 0;
  pr.notify = notify;
  pr.notifyData = notifyData;
  if (!buf && len) {
    pr.result = NPERR_INVALID_PARAM;
  } else if (pr.file) {
    // The length may count the name's closing NUL, which would otherwise become part of the path.
    pr.fileName.assign(buf ? buf : "", len);
    while (!pr.fileName.empty() && pr.fileName.back() == '\0') pr.fileName.pop_back();
    std::string path = pr.fileName, error;
    if (isFileURL(path) && !fileURLPath(pr.fileName, &path))
      pr.result = NPERR_FILE_NOT_FOUND;
    else if (!readWholeFile(path, &pr.body, &error))
      pr.result = NPERR_FILE_NOT_FOUND;
  } else {
    pr.body.assign(buf ? buf : "", len);
  }
  if (pr.result == NPERR_NO_ERROR && !isHttpURL(pr.url)) pr.result = NPERR_INVALID_URL;
  posts.push_back(pr);
  // load() may call the plug-in, which can post again and grow posts, so the record is reached by
  // index afterwards.
  std::size_t index = posts.size() - 1;
  if (pr.result != NPERR_NO_ERROR) return pr.result;
  if (target) {  // the answer would go to a browser window: recorded only
    if (notify) notifyLater(instance, url, notifyData);
    return NPERR_NO_ERROR;
  }
  LoadRequest request;
  request.url = pr.url;
  request.notify = notify;
  request.notifyData = notifyData;
  request.post = true;
  request.body = pr.body;
  request.postIndex = int(index) + 1;
  int id = 0;
  NPError result = load(instance, request, &id);
  posts[index].result = result;
  posts[index].stream = id;
  return result;
}

void StreamEngine::notifyLater(Instance& instance, const char* url, void* notifyData) {
  notifies_.push_back(PendingNotify{instance.id(), url ? url : "", notifyData});
  schedule(0);
}

void StreamEngine::runNotifies() {
  std::vector<PendingNotify> due;
  // Swapped out first, since a notified plug-in may ask for another target load and so add to
  // notifies_ during the loop.
  due.swap(notifies_);
  for (const PendingNotify& n : due) {
    NPP npp = nppOf(n.instance);
    if (!npp) continue;
    notifications.push_back(NotifyRecord{n.instance, n.url, NPRES_DONE, n.data});
    if (NPP_URLNotifyProcPtr notify = host_.pluginFuncs().urlnotify) {
      InCall call(depth_);
      notify(npp, n.url.c_str(), NPRES_DONE, n.data);
    }
  }
}

bool StreamEngine::open(HostStream& s) {
  StreamRecord& rc = records[s.record];
  s.np = NPStream{};
  s.np.ndata = reinterpret_cast<void*>(static_cast<intptr_t>(s.id));
  // The plug-in's struct points into strings owned by the HostStream, so they must not change
  // while the stream is known to it.
  s.np.url = s.load.url.c_str();
  s.np.end = rc.end;
  s.np.lastmodified = rc.lastModified;
  s.np.notifyData = s.load.notifyData;
  s.np.headers = s.headers.empty() ? nullptr : s.headers.c_str();
  Instance* inst = host_.instanceById(s.instance);
  NPP_NewStreamProcPtr newstream = host_.pluginFuncs().newstream;
  if (!inst || !newstream) {
    s.error = "the plug-in takes no streams";
    finish(s, NPRES_NETWORK_ERR);
    return false;
  }
  std::string mime = s.mime;
  uint16 type = NP_NORMAL;
  rc.newStreamCalled = true;
  NPError result;
  {
    InCall call(depth_);
    result = newstream(inst->npp(), &mime[0], &s.np, NPBool(s.seekable ? 1 : 0), &type);
  }
  rc.newStreamResult = result;
  if (s.finished) return false;
  if (result != NPERR_NO_ERROR) {
    s.error = "NPP_NewStream answered " + std::to_string(result);
    finish(s, NPRES_NETWORK_ERR);
    return false;
  }
  // Set only after acceptance: finish() leaves out NPP_DestroyStream for a stream that was never
  // opened.
  s.opened = true;
  s.type = rc.type = type;
  if (s.saves() && !s.local) {
    if (!openSaveFile(s)) s.saveFailed = true;
    // Bytes that came before the type was known; they must reach the file before the queue is
    // cleared below.
    for (const Segment& seg : s.queue) save(s, seg.offset, seg.bytes.data(), seg.bytes.size());
  }
  if (!s.writes()) {
    s.queue.clear();
    s.queued = 0;
    if (s.local) s.linearDone = true;  // the file itself is handed over
  }
  return true;
}

void StreamEngine::finish(HostStream& s, NPReason reason) {
  if (s.finished) return;
  // Set first, so that calls the plug-in makes below cannot find or finish the stream again.
  s.finished = true;
  s.linear.reset();
  s.ranges.clear();
  if (s.saveFd >= 0) ::close(s.saveFd);
  s.saveFd = -1;
  s.file.close();  // the plug-in is given the path, not this descriptor
  StreamRecord& rc = records[s.record];
  rc.reason = reason;
  if (rc.error.empty()) rc.error = s.error;
  Instance* inst = host_.instanceById(s.instance);
  const NPPluginFuncs& funcs = host_.pluginFuncs();
  if (inst && s.opened) {
    // NPP_StreamAsFile comes before NPP_DestroyStream and gets a null path on a network error or
    // failed save; a user break skips it.
    if (s.saves() && (reason == NPRES_DONE || reason == NPRES_NETWORK_ERR) && funcs.asfile) {
      std::string path = s.local ? s.file.path() : s.savePath;
      bool given = reason == NPRES_DONE && !s.saveFailed && !path.empty();
      rc.asFileCalled = true;
      rc.asFileNull = !given;
      rc.asFilePath = given ? path : "";
      InCall call(depth_);
      funcs.asfile(inst->npp(), &s.np, given ? rc.asFilePath.c_str() : nullptr);
    }
    rc.destroyCalled = true;
    if (funcs.destroystream) {
      InCall call(depth_);
      funcs.destroystream(inst->npp(), &s.np, reason);
    }
  }
  // Sent whether or not the stream was opened, and after NPP_DestroyStream.
  if (inst && s.load.notify) {
    notifications.push_back(
        NotifyRecord{s.instance, s.load.url, reason, s.load.notifyData});
    if (funcs.urlnotify) {
      InCall call(depth_);
      funcs.urlnotify(inst->npp(), s.load.url.c_str(), reason, s.load.notifyData);
    }
  }
  rc.finished = true;
  // Looked up again, as the calls above may have changed streams_. The object is kept in ended_
  // because callers such as service() still read it on return.
  auto it = streams_.find(s.id);
  if (it != streams_.end()) {
    ended_.push_back(std::move(it->second));
    streams_.erase(it);
  }
  if (finishedHook) finishedHook(rc);
}

void StreamEngine::end(HostStream& s, NPReason reason) {
  if (depth_ > 0) {
    // The first reason given wins; service() acts on it once the call has returned.
    if (!s.endWanted) {
      s.endWanted = true;
      s.endReason = reason;
    }
    schedule(0);
    return;
  }
  finish(s, reason);
}

NPError StreamEngine::pluginDestroy(NPP npp, NPStream* stream, NPReason reason) {
  HostStream* s = byNPStream(stream);
  if (!s) return NPERR_INVALID_PARAM;
  if (nppOf(s->instance) != npp) return NPERR_INVALID_INSTANCE_ERROR;
  // Not finished here, as the plug-in may be calling from NPP_Write on this very stream; deliver()
  // stops when it sees endWanted.
  if (!s->endWanted) {
    s->endWanted = true;
    s->endReason = reason;
  }
  schedule(0);
  return NPERR_NO_ERROR;
}

NPError StreamEngine::stop(int id, NPReason reason) {
  HostStream* s = find(id);
  if (!s) return NPERR_INVALID_PARAM;
  end(*s, reason);
  return NPERR_NO_ERROR;
}

void StreamEngine::stopAll(int instance, NPReason reason) {
  // active() returns a copy of the numbers, so stop() can remove streams while the loop runs.
  for (int id : active(instance)) stop(id, reason);
}

void StreamEngine::instanceGoing(int instance) {
  // Finished at once, whatever depth_ is, because the plug-in can only be told while the instance
  // still exists.
  for (int id : active(instance))
    if (HostStream* s = find(id)) finish(*s, s->complete() ? NPRES_DONE : NPRES_USER_BREAK);
  // Target loads still to be notified end with the page: told now.
  std::vector<PendingNotify> keep, due;
  for (PendingNotify& n : notifies_) (n.instance == instance ? due : keep).push_back(n);
  // runNotifies() empties the whole list, so the other instances' entries are set aside and put
  // back in front of any new ones.
  notifies_ = std::move(due);
  runNotifies();  // what the plug-in asks for meanwhile lands in notifies_
  keep.insert(keep.end(), notifies_.begin(), notifies_.end());
  notifies_ = std::move(keep);
}

bool StreamEngine::busy() const {
  if (!notifies_.empty()) return true;
  for (auto& entry : streams_) {
    const HostStream& s = *entry.second;
    if (s.finished) continue;
    // A complete seekable stream stays open for range requests and would otherwise keep the host
    // busy until someone stops it.
    if (!(s.complete() && s.type == NP_SEEK && s.seekable)) return true;
  }
  return false;
}

std::vector<int> StreamEngine::active(int instance) const {
  std::vector<int> ids;
  // Instance 0 selects the streams of all instances.
  for (auto& entry : streams_)
    if (!entry.second->finished && (instance == 0 || entry.second->instance == instance))
      ids.push_back(entry.first);
  return ids;
}

const std::string& StreamEngine::saveDirectory() {
  if (saveDir_.empty()) {
    // mkdtemp fills in the Xs and makes a directory only the user can enter; on failure saveDir_
    // stays empty, openSaveFile() gives up and the next call tries again.
    char name[] = "/tmp/tavohost-streams-XXXXXX";
    if (mkdtemp(name)) saveDir_ = name;
  }
  return saveDir_;
}

}  // namespace tavohost
