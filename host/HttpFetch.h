// HTTP transfers through libcurl's multi interface, driven from the X Toolkit
// event loop: curl's sockets become Xt inputs and its timer an Xt timeout, so
// nothing blocks the loop.
#pragma once

#include <X11/Intrinsic.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tavohost {

// The final response of a transfer (after redirects).
struct HttpResponse {
  long status = 0;
  std::string contentType;     // as sent; "" when none
  int64_t length = -1;         // Content-Length; -1 when not given
  int64_t modified = -1;       // Last-Modified in seconds since the epoch; -1 when not given
  bool acceptRanges = false;   // Accept-Ranges: bytes
  bool hasContentRange = false;
  int64_t rangeFirst = 0;      // first byte of a Content-Range: bytes a-b/n answer
  std::string headers;         // status line and header lines, each ended by '\n'
};

// What a transfer tells its owner, always from the event loop, never from
// inside the owner's own calls into HttpFetch (except resume(), see there).
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // Once, before the first data (or before done when there is no body).
  virtual void httpResponse(const HttpResponse& response) = 0;
  // Body bytes. False: not taken now; the same bytes come again after resume().
  virtual bool httpData(const char* data, std::size_t size) = 0;
  // Once, at the end. A failure gives curl's message (HTTP errors included).
  virtual void httpDone(bool ok, const std::string& error) = 0;
};

struct HttpRequest {
  std::string url;
  std::string userAgent;
  bool post = false;
  std::string body;         // the post body
  int64_t rangeFirst = -1;  // >= 0: a Range request for rangeFirst..rangeLast
  int64_t rangeLast = -1;   // inclusive; -1: to the end
};

class HttpClient;

class HttpFetch {
 public:
  HttpFetch(HttpClient& client, const HttpRequest& request, HttpSink& sink);
  // Aborts a transfer still running; the sink hears nothing more.
  ~HttpFetch();
  HttpFetch(const HttpFetch&) = delete;
  HttpFetch& operator=(const HttpFetch&) = delete;

  // False when curl refused to start the transfer (error() says why); the
  // sink is not called then.
  bool started() const { return started_; }
  const std::string& error() const { return startError_; }
  bool finished() const { return finished_; }
  // Offers the held-back bytes again; httpData may be called before this returns.
  void resume();

 private:
  friend class HttpClient;
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self);
  void announce();
  void complete(CURLcode code);

  HttpClient& client_;
  HttpSink& sink_;
  CURL* easy_ = nullptr;
  bool started_ = false;
  bool announced_ = false;
  bool finished_ = false;
  bool paused_ = false;
  std::string startError_;
  std::string headerText_;  // of the response being received
  std::string range_;
  std::string body_;
  curl_slist* headers_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

class HttpClient {
 public:
  explicit HttpClient(XtAppContext app);
  ~HttpClient();  // all fetches must be gone first
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  friend class HttpFetch;
  bool add(CURL* easy);
  void remove(CURL* easy);

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  static void readable(XtPointer self, int* fd, XtInputId* id);
  static void writable(XtPointer self, int* fd, XtInputId* id);
  static void timedOut(XtPointer self, XtIntervalId* id);
  void watch(curl_socket_t fd, int what);
  void act(curl_socket_t fd, int flags);
  void collect();

  struct Watch {
    XtInputId read = 0;
    XtInputId write = 0;
  };
  XtAppContext app_;
  CURLM* multi_ = nullptr;
  XtIntervalId timer_ = 0;
  std::map<curl_socket_t, Watch> watches_;
};

}  // namespace tavohost
