// libcurl multi interface on X Toolkit inputs and timeouts.
#include "HttpFetch.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavohost {
namespace {

// 256L << 10 is 262144 bytes. The long type matters because curl_easy_setopt() is variadic and
// reads this option as a long.
constexpr long kReceiveBuffer = 256L << 10;

// The value of a header line "Name: value" when the name matches (any case).
bool headerValue(const std::string& line, const char* name, std::string* value) {
  // For "Accept-Ranges: bytes" n is 13, so line[13] must be the colon. The size test comes first
  // and keeps that index inside the line; a longer header name that merely starts with this one
  // fails at the colon.
  std::size_t n = std::strlen(name);
  if (line.size() <= n || strncasecmp(line.c_str(), name, n) != 0 || line[n] != ':') return false;
  std::size_t b = n + 1;
  while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
  std::size_t e = line.size();
  while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  *value = line.substr(b, e - b);
  return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be '*'): FIRST.
bool parseContentRange(const std::string& value, int64_t* first) {
  if (strncasecmp(value.c_str(), "bytes", 5) != 0) return false;
  const char* p = value.c_str() + 5;
  while (*p == ' ') ++p;
  char* end = nullptr;
  long long a = std::strtoll(p, &end, 10);
  if (end == p || *end != '-' || a < 0) return false;
  *first = a;
  return true;
}

// Expects the text that onHeader() builds, one header per '\n'. When a header occurs twice, the
// later line overwrites the earlier result.
void parseHeaders(HttpResponse* r) {
  std::size_t at = 0;
  while (at < r->headers.size()) {
    std::size_t nl = r->headers.find('\n', at);
    if (nl == std::string::npos) nl = r->headers.size();
    std::string line = r->headers.substr(at, nl - at), value;
    // When the last line has no newline, nl was set to the size, so this steps past the end and
    // stops the loop.
    at = nl + 1;
    if (headerValue(line, "Accept-Ranges", &value))
      r->acceptRanges = strcasecmp(value.c_str(), "bytes") == 0;
    else if (headerValue(line, "Content-Range", &value))
      r->hasContentRange = parseContentRange(value, &r->rangeFirst);
  }
}

}  // namespace

// The client and the sink are held by reference and must outlive this object. The body is copied
// into body_ because curl keeps only a pointer to post data.
HttpFetch::HttpFetch(HttpClient& client, const HttpRequest& request, HttpSink& sink)
    : client_(client), sink_(sink), body_(request.body) {
  easy_ = curl_easy_init();
  if (!easy_) {
    startError_ = "cannot make a transfer";
    return;
  }
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  // collect() gets back from a finished easy handle to its HttpFetch through this pointer.
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
  // Keeps libcurl from using signals, which would reach the whole host process.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or above becomes a curl error, so complete() receives a failure code instead
  // of an error page arriving as body data.
  curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
  // Without this curl does not keep the Last-Modified time, and announce() would get -1 for it.
  curl_easy_setopt(easy_, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, request.userAgent.c_str());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  // Bodies are read from the socket in large blocks, as browsers do: one
  // turn of the event loop per 16 KiB would cost more than the bytes.
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // First 500 and last 999 give "500-999"; a last of -1 gives "500-", which runs to the end of the
  // resource.
  if (request.rangeFirst >= 0) {
    range_ = std::to_string(request.rangeFirst) + "-";
    if (request.rangeLast >= 0) range_ += std::to_string(request.rangeLast);
    curl_easy_setopt(easy_, CURLOPT_RANGE, range_.c_str());
  }
  if (request.post) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    // The explicit size lets a body with zero bytes in it go out whole; without it curl would
    // measure the body with strlen().
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
    headers_ = curl_slist_append(nullptr, "Expect:");  // the body goes at once
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }
  // Must follow the options, since the transfer belongs to the multi handle from here on. Data
  // arrives only on a later turn of the event loop, because onTimer() merely schedules a timeout.
  started_ = client_.add(easy_);
  if (!started_) startError_ = "cannot start the transfer";
}

HttpFetch::~HttpFetch() {
  // The handle has to leave the multi handle before it is cleaned up. After complete() it has left
  // already, hence the finished_ test.
  if (started_ && !finished_) client_.remove(easy_);
  if (easy_) curl_easy_cleanup(easy_);
  // curl does not copy the header list, so it is freed only after the easy handle that refers to
  // it. A null list is accepted.
  curl_slist_free_all(headers_);
}

void HttpFetch::resume() {
  if (!paused_ || finished_) return;
  // Cleared before the call below, which may run onData() at once; if the sink refuses again,
  // onData() sets the flag and it must stay set.
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

std::size_t HttpFetch::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* f = static_cast<HttpFetch*>(self);
  std::size_t n = size * count;
  // curl's header data is not null-terminated, so the length is passed explicitly.
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) f->headerText_.clear();  // a new response (redirect, 100)
  if (!line.empty()) f->headerText_ += line + '\n';
  // Any other count would make curl abort the transfer, so the full size is returned even for the
  // blank line that was dropped.
  return n;
}

std::size_t HttpFetch::onData(char* data, std::size_t size, std::size_t count, void* self) {
  auto* f = static_cast<HttpFetch*>(self);
  std::size_t n = size * count;
  if (!f->announced_) f->announce();
  if (!f->sink_.httpData(data, n)) {
    f->paused_ = true;
    // curl keeps the refused block and hands it to this callback again after resume().
    return CURL_WRITEFUNC_PAUSE;
  }
  return n;
}

// Runs at the first body bytes, or from complete() when a successful transfer had none. By then
// headerText_ has been cleared at each new status line, so it holds the last response only.
void HttpFetch::announce() {
  announced_ = true;
  HttpResponse r;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  // curl succeeds with a null pointer when the server sent no Content-Type; contentType then stays
  // empty.
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    r.contentType = type;
  curl_off_t length = -1, modified = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
    r.length = length;
  if (curl_easy_getinfo(easy_, CURLINFO_FILETIME_T, &modified) == CURLE_OK)
    r.modified = modified;
  r.headers = headerText_;
  parseHeaders(&r);
  sink_.httpResponse(r);
}

// Called by collect() when curl reports the transfer done. A transfer that fails before any body
// byte gets httpDone() without a preceding httpResponse().
void HttpFetch::complete(CURLcode code) {
  finished_ = true;
  client_.remove(easy_);
  bool ok = code == CURLE_OK;
  if (ok && !announced_) announce();
  std::string error;
  // The buffer holds curl's detailed message when there is one; otherwise the general text for the
  // code is used.
  if (!ok) error = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code);
  // Kept last: no member is touched after the sink has been told.
  sink_.httpDone(ok, error);
}

HttpClient::HttpClient(XtAppContext app) : app_(app) {
  static std::once_flag once;
  // The global setup is for the whole process, so further clients skip it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  // The client still exists without a multi handle; add() then returns false and the fetch reports
  // a start error.
  if (!multi_) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

// Inputs and the timeout go first, so Xt cannot call into a destroyed client. The cleared map and
// the zero timer_ keep a callback made during curl's cleanup from removing the same ids twice.
HttpClient::~HttpClient() {
  for (auto& entry : watches_) {
    if (entry.second.read) XtRemoveInput(entry.second.read);
    if (entry.second.write) XtRemoveInput(entry.second.write);
  }
  watches_.clear();
  if (timer_) XtRemoveTimeOut(timer_);
  timer_ = 0;
  if (multi_) curl_multi_cleanup(multi_);
}

bool HttpClient::add(CURL* easy) {
  return multi_ && curl_multi_add_handle(multi_, easy) == CURLM_OK;
}

void HttpClient::remove(CURL* easy) {
  if (multi_) curl_multi_remove_handle(multi_, easy);
}

int HttpClient::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<HttpClient*>(self)->watch(fd, what);
  return 0;
}

// curl has one timer per multi handle, so a new value replaces the pending timeout, and -1 only
// cancels it.
int HttpClient::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* c = static_cast<HttpClient*>(self);
  if (c->timer_) XtRemoveTimeOut(c->timer_);
  c->timer_ = 0;
  // curl must not be called back from inside this function: even a zero wait
  // goes through the event loop.
  if (timeoutMs >= 0)
    c->timer_ = XtAppAddTimeOut(c->app_, static_cast<unsigned long>(timeoutMs), timedOut, c);
  return 0;
}

// Brings the Xt inputs of one socket in line with what curl wants. Going from CURL_POLL_IN to
// CURL_POLL_INOUT adds just the write input. CURL_POLL_REMOVE matches neither flag, so both inputs
// go and the entry is erased.
void HttpClient::watch(curl_socket_t fd, int what) {
  Watch& w = watches_[fd];
  bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
  bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
  if (wantRead && !w.read)
    w.read = XtAppAddInput(app_, fd, reinterpret_cast<XtPointer>(XtInputReadMask), readable, this);
  if (!wantRead && w.read) {
    XtRemoveInput(w.read);
    w.read = 0;
  }
  if (wantWrite && !w.write)
    w.write =
        XtAppAddInput(app_, fd, reinterpret_cast<XtPointer>(XtInputWriteMask), writable, this);
  if (!wantWrite && w.write) {
    XtRemoveInput(w.write);
    w.write = 0;
  }
  if (!w.read && !w.write) watches_.erase(fd);
}

void HttpClient::readable(XtPointer self, int* fd, XtInputId*) {
  static_cast<HttpClient*>(self)->act(*fd, CURL_CSELECT_IN);
}

void HttpClient::writable(XtPointer self, int* fd, XtInputId*) {
  static_cast<HttpClient*>(self)->act(*fd, CURL_CSELECT_OUT);
}

void HttpClient::timedOut(XtPointer self, XtIntervalId*) {
  auto* c = static_cast<HttpClient*>(self);
  // Xt drops a timeout once it fires. The id is cleared before act(), during which onTimer() may
  // run and would otherwise remove a spent id.
  c->timer_ = 0;
  c->act(CURL_SOCKET_TIMEOUT, 0);
}

void HttpClient::act(curl_socket_t fd, int flags) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  // Finished transfers are only queued inside curl, so the queue is read after each action.
  collect();
}

void HttpClient::collect() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    // The handle and result are copied out first, because the message is no longer valid once
    // complete() removes the handle.
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    HttpFetch* fetch = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &fetch);
    if (fetch) fetch->complete(code);  // removes the handle: m is not used after this
  }
}

}  // namespace tavohost
