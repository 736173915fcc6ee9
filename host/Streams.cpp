// The browser table's stream entries and the Streams extension that holds
// the engine and its records.
#include "HostInternal.h"
#include "HostStreams.h"
#include "StreamEngine.h"

namespace tavohost {
namespace {

// A null host gives a null engine, so requestRead and destroyStream can pass Host::current()
// straight in and test only the result.
StreamEngine* engineFor(Host* host) { return host ? &streams(*host).engine() : nullptr; }

// The checks run host, instance, URL, so a call wrong in both of the last two gets
// NPERR_INVALID_INSTANCE_ERROR here, while getURLNotify tests the URL first and answers
// NPERR_INVALID_URL.
NPError postURLNotify(NPP npp, const char* url, const char* target, uint32 len, const char* buf,
                      NPBool file, void* notifyData) {
  Host* host = Host::current();
  if (!host) return NPERR_GENERIC_ERROR;
  Instance* instance = host->instanceFor(npp);
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  if (!url) return NPERR_INVALID_URL;
  return engineFor(host)->post(*instance, url, target, len, buf, file, true, notifyData);
}

// Takes the same path as postURLNotify with notify false and null data, so both kinds of post end
// in the engine's one post method.
NPError postURL(NPP npp, const char* url, const char* target, uint32 len, const char* buf,
                NPBool file) {
  Host* host = Host::current();
  if (!host) return NPERR_GENERIC_ERROR;
  Instance* instance = host->instanceFor(npp);
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  if (!url) return NPERR_INVALID_URL;
  return engineFor(host)->post(*instance, url, target, len, buf, file, false, nullptr);
}

NPError getURLNotify(NPP npp, const char* url, const char* target, void* notifyData) {
  Host* host = Host::current();
  if (!host) return NPERR_GENERIC_ERROR;
  Instance* instance = host->instanceFor(npp);
  if (!url) return NPERR_INVALID_URL;
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  // Any non-null target, even an empty string, makes this a navigation: it is recorded and no
  // stream is started. Only a null target reaches the load below.
  if (target) {
    Navigation n = makeNavigation(instance->id(), url, target);
    host->recordNavigation(n);
    // The notification is queued because the plug-in is still inside its own call here, and it is
    // called back only from the timer.
    engineFor(host)->notifyLater(*instance, url, notifyData);
    return NPERR_NO_ERROR;
  }
  LoadRequest request;
  request.url = url;
  request.notify = true;
  request.notifyData = notifyData;
  return engineFor(host)->load(*instance, request);
}

// This entry gets no NPP, so the engine has to find its stream from the NPStream pointer alone.
NPError requestRead(NPStream* stream, NPByteRange* ranges) {
  StreamEngine* engine = engineFor(Host::current());
  return engine ? engine->requestRead(stream, ranges) : NPERR_GENERIC_ERROR;
}

// Unlike the URL entries, npp is not looked up here; the engine receives it together with the
// stream.
NPError destroyStream(NPP npp, NPStream* stream, NPReason reason) {
  StreamEngine* engine = engineFor(Host::current());
  return engine ? engine->pluginDestroy(npp, stream, reason) : NPERR_GENERIC_ERROR;
}

// Streams from the plug-in to the browser: no page of this host takes them.
NPError newStream(NPP, NPMIMEType, const char*, NPStream**) {
  if (Host* host = Host::current()) host->notePending("newstream");
  return NPERR_GENERIC_ERROR;
}

int32 write(NPP, NPStream*, int32, void*) {
  if (Host* host = Host::current()) host->notePending("write");
  return -1;
}

}  // namespace

// Fills only the stream entries. geturl, size and version are left as they were, so they must be
// set elsewhere.
void fillStreamEntries(NPNetscapeFuncs& t) {
  t.posturl = postURL;
  t.requestread = requestRead;
  t.newstream = newStream;
  t.write = write;
  t.destroystream = destroyStream;
  t.geturlnotify = getURLNotify;
  t.posturlnotify = postURLNotify;
}

// The instance is already resolved, so nothing is checked here. url must not be null, since it is
// assigned to a std::string.
NPError streamGetURL(Instance& instance, const char* url) {
  LoadRequest request;
  request.url = url;
  return streams(instance.host()).engine().load(instance, request);
}

NPError streamOpenDocument(Instance& instance, const std::string& url) {
  LoadRequest request;
  request.url = url;
  // This flag is all that sets a document load apart from streamGetURL; neither asks for a
  // notification.
  request.document = true;
  return streams(instance.host()).engine().load(instance, request);
}

Streams::Streams(Host& host) : engine_(std::make_unique<StreamEngine>(host)) {}
// Defaulted here, where StreamEngine is a complete type, as destroying the unique_ptr requires.
Streams::~Streams() = default;

const std::deque<StreamRecord>& Streams::records() const { return engine_->records; }

// The pointer goes into the engine's deque, where appending further records leaves it valid. An
// unknown id gives null.
const StreamRecord* Streams::record(int id) const {
  for (const StreamRecord& r : engine_->records)
    if (r.id == id) return &r;
  return nullptr;
}

const StreamRecord* Streams::last() const {
  return engine_->records.empty() ? nullptr : &engine_->records.back();
}

// These are the engine's live vectors, not copies: an element reference may dangle once another
// entry is appended.
const std::vector<ReadRequest>& Streams::readRequests() const { return engine_->reads; }
const std::vector<PostRecord>& Streams::posts() const { return engine_->posts; }
const std::vector<NotifyRecord>& Streams::notifications() const {
  return engine_->notifications;
}

// A null instance is passed on as number 0.
std::vector<int> Streams::active(const Instance* instance) const {
  return engine_->active(instance ? instance->id() : 0);
}

bool Streams::busy() const { return engine_->busy(); }

NPError Streams::stop(int id, NPReason reason) { return engine_->stop(id, reason); }

void Streams::stopAll(const Instance& instance, NPReason reason) {
  engine_->stopAll(instance.id(), reason);
}

// There is one hook at a time: setting another replaces it.
void Streams::setFinishedHook(std::function<void(const StreamRecord&)> hook) {
  engine_->finishedHook = std::move(hook);
}

// Zero and negative values are both stored as 0.
void Streams::setMaxWrite(int32 bytes) { engine_->setMaxWrite(bytes); }

const std::string& Streams::saveDirectory() const { return engine_->saveDirectory(); }

void Streams::instanceDestroying(Instance& instance) { engine_->instanceGoing(instance.id()); }

void Streams::hostClosing() { engine_->closing(); }

// The functions above that are not members of Streams reach the engine through this lookup.
Streams& streams(Host& host) { return host.extensions().get<Streams>(host); }

}  // namespace tavohost
