// Stream entries of the test plug-in: they record what the host delivers and
// answer as the tests set them to.
#include <fstream>
#include <sstream>

#include "TestPluginStreams.h"

namespace {

// Keeps one shared record of the streams the host opens: the entries write what they are handed
// into gStreams and answer with values the tests put there. tpNewStream adds a TpStream, the later
// stream entries find it through its NPStream pointer, and tpDestroyStream cuts that tie but
// leaves the record for the tests to read. The host gets the entries through tpFillStreamEntries,
// the tests get the same object through testplugin_streams().
TpStreamState gStreams;

// Destroyed records are skipped, so when the host uses an NPStream address again the newer stream
// is found and not the old one.
TpStream* streamOf(NPStream* stream) {
  for (auto& s : gStreams.streams)
    if (s->stream == stream && !s->destroyed) return s.get();
  return nullptr;
}

NPError tpNewStream(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable, uint16* stype) {
  gStreams.streams.push_back(std::make_unique<TpStream>());
  TpStream& s = *gStreams.streams.back();
  s.npp = npp;
  s.stream = stream;
  s.url = stream->url ? stream->url : "";
  s.mime = type ? type : "";
  s.hasHeaders = stream->headers != nullptr;
  s.headers = stream->headers ? stream->headers : "";
  s.seekable = seekable != 0;
  s.end = stream->end;
  s.lastmodified = stream->lastmodified;
  s.notifyData = stream->notifyData;
  s.type = gStreams.streamType;
  gStreams.events.push_back("new " + s.url);
  *stype = s.type;
  // The answer was stored in *stype above, so a hook that changes s.type alters the record only.
  if (gStreams.onNewStream) gStreams.onNewStream(s);
  return gStreams.newStreamResult;
}

int32 tpWriteReady(NPP, NPStream* stream) {
  if (TpStream* s = streamOf(stream)) ++s->writeReadyCalls;
  return gStreams.writeReady;
}

int32 tpWrite(NPP, NPStream* stream, int32 offset, int32 len, void* buffer) {
  TpStream* s = streamOf(stream);
  if (!s || offset < 0 || len < 0) return -1;
  if (gStreams.writeResult < 0) return gStreams.writeResult;
  // With writeResult 4 and len 10 this takes 4; with 0, or with 20, it takes all 10.
  int32 take = gStreams.writeResult > 0 && gStreams.writeResult < len ? gStreams.writeResult : len;
  s->writes.emplace_back(offset, len);
  std::size_t need = std::size_t(offset) + std::size_t(take);
  // replace throws when the offset lies past the end, so the string grows first; the gap fills
  // with zeros.
  if (s->data.size() < need) s->data.resize(need);
  s->data.replace(std::size_t(offset), std::size_t(take), static_cast<const char*>(buffer),
                  std::size_t(take));
  if (gStreams.onWrite) gStreams.onWrite(*s, offset, len);
  return take;
}

void tpStreamAsFile(NPP, NPStream* stream, const char* fname) {
  TpStream* s = streamOf(stream);
  if (!s) return;
  s->asFileCalled = true;
  s->asFileNull = fname == nullptr;
  gStreams.events.push_back("asfile " + s->url);
  if (!fname) return;
  s->asFilePath = fname;
  std::ifstream in(fname, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  s->asFileBytes = bytes.str();
}

NPError tpDestroyStream(NPP, NPStream* stream, NPReason reason) {
  TpStream* s = streamOf(stream);
  if (!s) return NPERR_INVALID_PARAM;
  s->destroyed = true;
  s->reason = reason;
  s->stream = nullptr;
  gStreams.events.push_back("destroy " + s->url);
  return NPERR_NO_ERROR;
}

void tpURLNotify(NPP npp, const char* url, NPReason reason, void* notifyData) {
  gStreams.notifies.push_back(TpNotify{npp, url ? url : "", reason, notifyData});
  gStreams.events.push_back(std::string("notify ") + (url ? url : ""));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TpStreamState* testplugin_streams() {
  return &gStreams;
}

void tpFillStreamEntries(NPPluginFuncs* funcs) {
  funcs->newstream = tpNewStream;
  funcs->writeready = tpWriteReady;
  funcs->write = tpWrite;
  funcs->asfile = tpStreamAsFile;
  funcs->destroystream = tpDestroyStream;
  funcs->urlnotify = tpURLNotify;
}
