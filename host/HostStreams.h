// The host's streams: documents from file:, http: and https: URLs delivered
// to the plug-in (NPP_NewStream, NPP_WriteReady, NPP_Write, NPP_StreamAsFile,
// NPP_DestroyStream, NPP_URLNotify), range reads, posts, and the records that
// tests inspect. Reach it with streams(host).
//
// How the host behaves, as a browser does:
// - Loads run in the X Toolkit loop (Host::pumpUntil); nothing is delivered
//   inside the call that started a load. A file that cannot be opened fails
//   inside the call: a notify load gets NPP_URLNotify(NPRES_NETWORK_ERR)
//   before NPN_GetURLNotify returns (which answers 0); another load is
//   answered NPERR_FILE_NOT_FOUND. Unknown schemes: NPERR_INVALID_URL.
// - NPStream: url is the URL as the plug-in gave it (fragment included; also
//   after redirects), end the Content-Length or file size (0 unknown),
//   lastmodified from Last-Modified or the file time, headers (http only)
//   the status line and header lines each ended by '\n', notifyData as given.
// - seekable: local files, and http answers carrying "Accept-Ranges: bytes".
// - NPP_Write gets at most what NPP_WriteReady answered (and at most
//   setMaxWrite()); a WriteReady of 0 or less is asked again a little later
//   (after 1 ms for a while, then twice as long each time, up to 16 ms).
//   A negative NPP_Write ends the stream with NPRES_NETWORK_ERR.
// - Stream types: NP_NORMAL writes; NP_SEEK writes and serves NPN_RequestRead
//   when the stream is seekable, and then stays open after its last byte
//   until stop(), NPN_DestroyStream or the instance's end (reason NPRES_DONE
//   when everything had arrived, else NPRES_USER_BREAK); NP_ASFILE writes and
//   saves; NP_ASFILEONLY only saves. A saved stream ends with
//   NPP_StreamAsFile(path) (the file itself for a local file; otherwise a
//   file in the host's private directory, kept until the host closes), or
//   NPP_StreamAsFile(null) after a network error. Then NPP_DestroyStream,
//   then NPP_URLNotify for a notify load.
// - Range reads, once NPP_NewStream has returned (a read asked for inside it
//   is refused: the stream's type is not known yet): over HTTP, ranges of one
//   call that follow each other are fetched as one request, and up to six
//   requests of a stream run at once; from a file they are read one after
//   another. Each range is written on its own (a 206 answer for several is
//   cut where each ends), in the order asked. A 206 answer with Content-Range
//   is written at its first byte; a 200 answer from offset 0 (the server
//   ignored the range); a 206 without Content-Range at the offset asked for.
//   A negative offset counts from the stream's end; ranges are cut at a known
//   end, and a range at or past it delivers nothing. A failed range read ends
//   the stream with NPRES_NETWORK_ERR.
// - http errors (status 400 or above), refused connections and bodies cut
//   short end the load with NPRES_NETWORK_ERR; a refused NPP_NewStream too.
// - NPN_PostURL: a buffer, or a file (file flag true: a path or a file: URL),
//   read when the call is made. Without a target it is posted to an http(s)
//   URL and the answer comes as a new stream of the same URL; with a target it
//   is only recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"

namespace tavohost {

class StreamEngine;

struct ByteRange {
  int32 offset = 0;
  uint32 length = 0;
  bool operator==(const ByteRange& o) const { return offset == o.offset && length == o.length; }
};

// One load the host made for the plug-in, whether or not a stream came of it.
struct StreamRecord {
  int id = 0;        // Streams::record(id); also the value of NPStream::ndata
  int instance = 0;  // Instance::id()
  std::string url;
  bool document = false;  // opened by Host::openURL
  bool notify = false;    // NPN_GetURLNotify or NPN_PostURLNotify
  void* notifyData = nullptr;
  int post = 0;  // 1 + index in posts() of the post this stream answers; 0 none

  // As offered to NPP_NewStream.
  std::string mimeType;
  bool seekable = false;
  uint32 end = 0;
  uint32 lastModified = 0;
  std::string headers;

  bool newStreamCalled = false;
  NPError newStreamResult = NPERR_NO_ERROR;
  uint16 type = 0;  // the stream type the plug-in chose
  int writeCalls = 0;
  uint64_t bytesWritten = 0;  // what NPP_Write took
  int heldBack = 0;  // times a transfer was paused because the queue was full
  bool asFileCalled = false;
  bool asFileNull = false;  // NPP_StreamAsFile(null)
  std::string asFilePath;
  bool destroyCalled = false;  // NPP_DestroyStream

  bool finished = false;        // nothing more will happen to this load
  NPReason reason = NPRES_DONE;  // how it ended
  std::string error;            // what failed, for the reader
};

struct ReadRequest {
  int stream = 0;  // StreamRecord::id; 0 for a stream the host does not know
  std::vector<ByteRange> ranges;
  NPError result = NPERR_NO_ERROR;
};

struct PostRecord {
  int instance = 0;
  std::string url;
  std::string target;  // "" for none
  bool hasTarget = false;
  bool file = false;     // the file flag
  std::string fileName;  // the buffer as given with the file flag
  std::string body;      // the bytes posted (the file's contents with the flag)
  bool notify = false;
  void* notifyData = nullptr;
  NPError result = NPERR_NO_ERROR;
  int stream = 0;  // StreamRecord::id of the answer; 0 none
};

struct NotifyRecord {
  int instance = 0;
  std::string url;
  NPReason reason = NPRES_DONE;
  void* notifyData = nullptr;
};

class Streams : public Extension {
 public:
  explicit Streams(Host& host);
  ~Streams() override;

  // Records, in the order made.
  const std::deque<StreamRecord>& records() const;
  const StreamRecord* record(int id) const;
  const StreamRecord* last() const;  // the latest load; null when none
  const std::vector<ReadRequest>& readRequests() const;
  const std::vector<PostRecord>& posts() const;
  const std::vector<NotifyRecord>& notifications() const;
  // Called as each load finishes, after the plug-in was told.
  void setFinishedHook(std::function<void(const StreamRecord&)> hook);

  // Loads not finished yet (of one instance, or all).
  std::vector<int> active(const Instance* instance = nullptr) const;
  // True while a load still has work: starting, transferring, data not yet
  // written. A seekable NP_SEEK stream that has everything is not busy.
  bool busy() const;
  // Stops a load now (NPP_DestroyStream with the reason, then NPP_URLNotify).
  // From inside a plug-in call it takes effect when that call has returned.
  // NPERR_INVALID_PARAM for a load that is finished or unknown.
  NPError stop(int id, NPReason reason = NPRES_USER_BREAK);
  void stopAll(const Instance& instance, NPReason reason = NPRES_USER_BREAK);
  // Largest NPP_Write; 0 (the default) for no limit beyond NPP_WriteReady.
  void setMaxWrite(int32 bytes);
  // The directory where streams are saved for NPP_StreamAsFile.
  const std::string& saveDirectory() const;

  StreamEngine& engine() { return *engine_; }
  void instanceDestroying(Instance& instance) override;
  void hostClosing() override;

 private:
  std::unique_ptr<StreamEngine> engine_;
};

// The host's stream engine, made on first use.
Streams& streams(Host& host);

}  // namespace tavohost
