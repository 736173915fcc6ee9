// Loopback HTTP servers for tests: nginx with a private configuration, and a
// scripted server of plain sockets.
#include "HttpServer.h"
#include "Waits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr int kStartMs = kHangMs;        // for nginx to accept connections
constexpr int kStopMs = 5000;            // for nginx to exit after SIGTERM, then SIGKILL
constexpr int kIoMs = kHangMs;           // for a client to send its request
// Tested before each read, so a head can exceed it by up to one read buffer of 16384 bytes.
constexpr std::size_t kMaxHeader = 65536;
// 64 MiB. A request announcing a longer body is neither recorded nor answered.
constexpr std::size_t kMaxBody = 64u << 20;

using Clock = std::chrono::steady_clock;

bool Elapsed(Clock::time_point start, int ms) {
    return Clock::now() - start > std::chrono::milliseconds(ms);
}

void Nap() { usleep(10 * 1000); }

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port that was free a moment ago.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Binding to port 0 lets the kernel choose; getsockname then tells which port it was.
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // From here on another process can take the port, which is why Start tries several.
    close(fd);
    return port;
}

// Connects and closes at once without sending a request; it only shows that something listens on
// the port.
bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = Loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection closed by the client into an error return; SIGPIPE would
        // end the whole test process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part of the data, so the loop goes on with the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads more bytes into *in; false at the end, on an error or after kIoMs.
bool ReadSome(int fd, std::string* in) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        // The time limit applies to each wait for data, not to the whole request, and starts anew
        // after an interruption.
        r = poll(&p, 1, kIoMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    char buf[16384];
    ssize_t n;
    do {
        n = recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // 0 means the peer has closed its side, or the destructor has shut the socket down.
    if (n <= 0) return false;
    in->append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    // For "  ab " the first kept index is 2 and the last 3, so the length is 3 + 1 - 2 = 2.
    return s.substr(b, s.find_last_not_of(" \t") + 1 - b);
}

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The first range of "bytes=a-b", "bytes=a-" or "bytes=-n" over a body of
// `size` bytes, as first and last byte. False when it cannot be read or
// cannot be satisfied.
bool ParseRange(const std::string& header, std::size_t size, std::size_t* first,
                std::size_t* last) {
    if (strncasecmp(header.c_str(), "bytes=", 6) != 0) return false;
    // In "bytes=0-9,20-29" the comma is at 9, so 9 - 6 = 3 characters, "0-9", are kept. Without a
    // comma npos - 6 is still larger than any header, and substr runs to the end.
    std::string spec = Trim(header.substr(6, header.find(',') - 6));
    std::size_t dash = spec.find('-');
    if (dash == std::string::npos) return false;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    char* end = nullptr;
    // "-500" over 1000 bytes gives 500 to 999; over 200 bytes it gives the whole body, 0 to 199.
    if (a.empty()) {  // the last n bytes
        unsigned long long n = std::strtoull(b.c_str(), &end, 10);
        if (b.empty() || *end || n == 0 || size == 0) return false;
        *first = n >= size ? 0 : size - static_cast<std::size_t>(n);
        *last = size - 1;
        return true;
    }
    unsigned long long f = std::strtoull(a.c_str(), &end, 10);
    // This also refuses every start over an empty body, so size - 1 below cannot wrap round.
    if (*end || f >= size) return false;
    unsigned long long l = size - 1;
    if (!b.empty()) {
        l = std::strtoull(b.c_str(), &end, 10);
        if (*end || l < f) return false;
        // An end past the body is cut, not refused: "0-999" over 100 bytes gives 0 to 99.
        if (l >= size) l = size - 1;
    }
    *first = static_cast<std::size_t>(f);
    *last = static_cast<std::size_t>(l);
    return true;
}

}  // namespace

// --- NginxServer ---

NginxServer::NginxServer() {
    // A writable array, because mkdtemp replaces the X's in place. If it fails, dir_ stays empty
    // and Start returns false.
    char name[] = "/tmp/tavolin-nginx-XXXXXX";
    if (!mkdtemp(name)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = name;
    root_ = dir_ + "/www";
    mkdir(root_.c_str(), 0755);
    mkdir((dir_ + "/tmp").c_str(), 0700);
    types_ = {{"pdf", "application/pdf"}, {"txt", "text/plain"}, {"html", "text/html"}};
}

NginxServer::~NginxServer() {
    // The server must be gone before its directory is removed, or it could still write there.
    Stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void NginxServer::AddType(const std::string& extension, const std::string& mimeType) {
    // The types are written into the configuration by StartOnce, so a type added while nginx runs
    // has no effect until the next start.
    types_.emplace_back(extension, mimeType);
}

std::string NginxServer::WriteFile(const std::string& name, const std::string& bytes) {
    // The name must be relative, since an absolute path on the right of / replaces root_. It may
    // contain subdirectories, which are created.
    std::filesystem::path path = std::filesystem::path(root_) / name;
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

std::string NginxServer::Url(const std::string& path) const {
    // The slash is added here, so pass "a.pdf" and not "/a.pdf".
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string NginxServer::ErrorLog() const { return ReadText(dir_ + "/error.log"); }

bool NginxServer::Start() {
    if (dir_.empty()) return false;
    // Calling Start on a running server changes nothing and keeps the port.
    if (Running()) return true;
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool taken = false;
        int port = FreePort();
        if (port == 0) {
            error_ = "no free port";
            return false;
        }
        if (StartOnce(port, &taken)) return true;
        // Only a port taken by someone else is worth another attempt; any other failure would
        // repeat, and error_ already tells the reason.
        if (!taken) return false;
    }
    return false;
}

bool NginxServer::StartOnce(int port, bool* portTaken) {
    const std::string conf = dir_ + "/nginx.conf", tmp = dir_ + "/tmp/";
    {
        // The inner block closes the stream, so the configuration is completely on disk before
        // nginx reads it.
        std::ofstream out(conf, std::ios::trunc);
        // With no daemon and no master process, nginx stays the very process forked below, so pid_
        // can be signalled and waited for directly.
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << dir_ << "/nginx.pid;\n"
            << "error_log " << dir_ << "/error.log warn;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n"
            << "  log_format tavolin '$request_method $uri $status \"$http_range\" "
               "$body_bytes_sent';\n"
            << "  access_log " << dir_ << "/access.log tavolin;\n"
            << "  client_body_temp_path " << tmp << "body;\n"
            << "  proxy_temp_path " << tmp << "proxy;\n"
            << "  fastcgi_temp_path " << tmp << "fastcgi;\n"
            << "  uwsgi_temp_path " << tmp << "uwsgi;\n"
            << "  scgi_temp_path " << tmp << "scgi;\n"
            << "  types {\n";
        // Pairs are kept as extension and type, but nginx wants the type first: "application/pdf
        // pdf;".
        for (const auto& t : types_) out << "    " << t.second << " " << t.first << ";\n";
        out << "  }\n  default_type application/octet-stream;\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n"
            << "    server_name localhost;\n    root " << root_ << ";\n"
            << "    location / { }\n  }\n}\n";
    }
    std::string errorLog = dir_ + "/error.log";
    // An old log could still hold "Address already in use" from an earlier attempt and make this
    // one look like a port clash.
    std::remove(errorLog.c_str());
    std::remove((dir_ + "/nginx.pid").c_str());
    // Everything the child needs is made before fork.
    std::vector<std::string> args = {kNginxPath, "-p", dir_ + "/", "-c", conf, "-e", errorLog};
    // These pointers refer into the strings of args, which must not change or go away before
    // execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Other threads of the test may hold a lock, such as the allocator's, at the moment of the
    // fork. The child therefore makes only plain system calls until execv.
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            // Input and output go to /dev/null, while stderr stays that of the test.
            dup2(null, 0);
            dup2(null, 1);
        }
        // Keeps nginx from holding the test's own pipes and sockets open, which would hide their
        // closing from the other end.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execv(kNginxPath, argv.data());
        // _exit skips exit handlers and stdio buffers copied from the parent. The parent sees the
        // failed execv as exit code 127.
        _exit(127);
    }
    pid_ = pid;
    port_ = port;
    auto start = Clock::now();
    for (;;) {
        int status = 0;
        // A match means that the child has ended and is now reaped. pid_ is reset at once, so that
        // Stop cannot signal a process that reuses the number.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::string log = ErrorLog();
            *portTaken = log.find("Address already in use") != std::string::npos;
            error_ = "nginx exited (status " + std::to_string(status) + "): " + log;
            return false;
        }
        // nginx writes its pid file once it listens: a server of another
        // test that took the same port first does not count.
        if (std::atol(ReadText(dir_ + "/nginx.pid").c_str()) == pid_ && Accepts(port)) return true;
        if (Elapsed(start, kStartMs)) {
            // Stop also reaps the child, so after a failed start no process is left behind.
            Stop();
            error_ = "nginx did not accept connections: " + ErrorLog();
            return false;
        }
        Nap();
    }
}

void NginxServer::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto start = Clock::now();
    int status = 0;
    // 0 means still running. The pid or an error ends the loop, so a server that has already gone
    // does not hold it up.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Elapsed(start, kStopMs)) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be ignored, so this wait may block; it leaves no zombie.
            waitpid(pid_, &status, 0);
            break;
        }
        Nap();
    }
    pid_ = -1;
}

// Each call reads only what was added since the last one and appends to access_, so the returned
// reference shows later entries after a further call. StartOnce leaves access.log in place, which
// keeps accessOffset_ valid across a restart.
const std::vector<NginxServer::AccessEntry>& NginxServer::AccessLog() const {
    int fd = open((dir_ + "/access.log").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return access_;
    char buf[16384];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, accessOffset_)) > 0) {
        accessOffset_ += n;
        accessPartial_.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t start = 0, newline;
    // Only lines ended by a newline are parsed. A line caught half written stays in accessPartial_
    // until a later call completes it.
    while ((newline = accessPartial_.find('\n', start)) != std::string::npos) {
        const std::string line = accessPartial_.substr(start, newline - start);
        start = newline + 1;
        AccessEntry e;
        // The quotes in log_format separate the fields. GET /a.pdf 206 "bytes=0-9" 10 splits into
        // method, path and status before the first quote, the range between the quotes, and 10
        // bytes after the last.
        std::size_t q1 = line.find('"'), q2 = line.rfind('"');
        if (q1 == std::string::npos || q2 <= q1) continue;
        std::istringstream head(line.substr(0, q1));
        head >> e.method >> e.uri >> e.status;
        e.range = line.substr(q1 + 1, q2 - q1 - 1);
        // nginx logs "-" for a header that was not sent; here that becomes an empty range.
        if (e.range == "-") e.range.clear();
        e.bytes = std::atol(line.c_str() + q2 + 1);
        access_.push_back(e);
    }
    accessPartial_.erase(0, start);
    return access_;
}

// --- ScriptedHttpServer ---

ScriptedHttpServer::ScriptedHttpServer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    // The first step that fails ends the chain with errno still describing it. No thread is
    // started then, which the destructor recognises by joinable().
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("cannot listen: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return;
    }
    listenFd_ = fd;
    port_ = ntohs(a.sin_port);
    // Started last, because Serve uses listenFd_ and wake_ without a lock.
    acceptor_ = std::thread(&ScriptedHttpServer::Serve, this);
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // The acceptor is stopped first, so that no connection or worker is added while the rest is
    // taken down.
    if (acceptor_.joinable()) {
        char c = 'x';
        ssize_t n = write(wake_[1], &c, 1);
        (void)n;  // one byte into an empty pipe
        acceptor_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
        // shutdown wakes workers blocked in a read or send but leaves the descriptor open; each
        // worker closes its own.
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since Handle needs mutex_ to take its descriptor out of open_.
    for (std::thread& t : workers_) t.join();
    if (listenFd_ >= 0) close(listenFd_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void ScriptedHttpServer::Set(const std::string& path, const Route& route) {
    // "a.pdf" and "/a.pdf" name the same route; the stored key has the leading slash that a
    // request path carries.
    std::string key = path.empty() || path[0] != '/' ? "/" + path : path;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : routes_)
        if (r.first == key) {
            r.second = route;
            return;
        }
    routes_.emplace_back(key, route);
}

// Hands out a copy made under the lock, so Set may replace the route while a worker is still
// answering with the old one.
bool ScriptedHttpServer::FindRoute(const std::string& path, Route* route) const {
    // The query is not part of the key: "/a.pdf?x=1" finds "/a.pdf". Without a '?', find gives
    // npos and the whole path is kept.
    std::string key = path.substr(0, path.find('?'));
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : routes_)
        if (r.first == key) {
            *route = r.second;
            return true;
        }
    return false;
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the caller can look through it while workers add more.
    return requests_;
}

std::size_t ScriptedHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// Holds a range answer back until `barrier` ranges have arrived for the path and this one has the
// highest start still unanswered. With a barrier of 3 and starts 0, 100 and 200, the answers go
// out as 200, 100, 0, whatever order the requests came in. False on timeout or shutdown.
bool ScriptedHttpServer::AwaitRangeTurn(const std::string& path, std::size_t barrier,
                                        std::size_t first) {
    std::string key = path.substr(0, path.find('?'));
    std::unique_lock<std::mutex> lock(mutex_);
    // The reference is used across the wait, while other workers may add paths, so the container
    // must not move its values when it grows.
    std::multiset<std::size_t>& unanswered = unanswered_[key];
    unanswered.insert(first);
    // This count never goes down: once the barrier has been reached, later ranges of the path wait
    // only for their place in the order.
    ++rangesArrived_[key];
    changed_.notify_all();
    bool turn = changed_.wait_for(lock, std::chrono::milliseconds(kHangMs), [&] {
        return stopping_ || (rangesArrived_[key] >= barrier && *unanswered.rbegin() == first);
    });
    if (turn && !stopping_) return true;
    // Gives up its place, or lower starts would wait behind it. Erasing by iterator removes one
    // entry; erasing by value would also remove other requests with the same start.
    unanswered.erase(unanswered.find(first));
    changed_.notify_all();
    return false;
}

// Must follow each AwaitRangeTurn that returned true. Removing the start makes the next lower one
// the highest, and the notification lets its worker go on.
void ScriptedHttpServer::RangeAnswered(const std::string& path, std::size_t first) {
    std::string key = path.substr(0, path.find('?'));
    std::lock_guard<std::mutex> lock(mutex_);
    std::multiset<std::size_t>& unanswered = unanswered_[key];
    unanswered.erase(unanswered.find(first));
    changed_.notify_all();
}

void ScriptedHttpServer::Serve() {
    for (;;) {
        // poll has no time limit, so the second descriptor, the wake pipe, is what lets the
        // destructor end this thread.
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Entered before the worker starts, so that the destructor can reach the socket and Handle
        // finds its entry to erase.
        open_.insert(fd);
        workers_.emplace_back(&ScriptedHttpServer::Handle, this, fd);
    }
}

void ScriptedHttpServer::Handle(int fd) {
    std::string in;
    std::size_t headEnd;
    // The head may come in several pieces; the search is repeated after each read until the blank
    // line is there. If reading ends first, headEnd stays npos.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && in.size() < kMaxHeader)
        if (!ReadSome(fd, &in)) break;
    Request req;
    bool complete = headEnd != std::string::npos;
    if (complete) {
        std::istringstream head(in.substr(0, headEnd));
        std::string line, version;
        std::getline(head, line);
        std::istringstream first(line);
        first >> req.method >> req.path >> version;
        std::size_t length = 0;
        while (std::getline(head, line)) {
            // getline splits at the line feed only, which leaves the carriage return at the end.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
            req.headers.emplace_back(name, value);
            // Header names are compared without regard to case, as HTTP requires.
            if (strcasecmp(name.c_str(), "Range") == 0) req.range = value;
            if (strcasecmp(name.c_str(), "Content-Length") == 0)
                length = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
        }
        // The last read may already have brought part of the body; the 4 skips the blank line's
        // "\r\n\r\n".
        req.body = in.substr(headEnd + 4);
        while (req.body.size() < length && length <= kMaxBody)
            if (!ReadSome(fd, &req.body)) break;
        complete = req.body.size() >= length && length <= kMaxBody;
        // Bytes beyond the announced length are dropped.
        if (complete) req.body.resize(length);
    }
    if (complete) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the answer is sent, so a client that has its answer will find its
            // request in Requests().
            requests_.push_back(req);
        }
        Route route;
        int status = 404;
        std::string body = "not found\n", extra;
        std::string type = "text/plain";
        // npos means no limit, because the smaller of it and the body size is what gets sent.
        std::size_t sendBody = std::string::npos;
        std::size_t first = 0, last = 0;
        bool inTurn = false;  // a range answer that waited for its turn
        if (FindRoute(req.path, &route)) {
            type = route.contentType;
            if (!route.lastModified.empty())
                extra += "Last-Modified: " + route.lastModified + "\r\n";
            // Range is honoured for GET only; with other methods the request takes the plain
            // branch at the end.
            bool ranged = req.method == "GET" && !req.range.empty();
            bool satisfiable = ranged && ParseRange(req.range, route.body.size(), &first, &last);
            if (ranged && route.onRange == RangeAnswer::WholeBody) {
                status = 200;
                body = route.body;
            } else if (ranged && route.onRange == RangeAnswer::ContentRangeBody) {
                status = 200;
                if (!route.rangeBody.empty()) {
                    body = route.rangeBody;
                } else {
                    // Without a usable range the body still carries a well-formed line, for bytes
                    // 0-0.
                    if (!satisfiable) first = last = 0;
                    body = "Content-Range: bytes " + std::to_string(first) + "-" +
                           std::to_string(last) + "/" + std::to_string(route.body.size()) +
                           "\r\n\r\n" + route.body.substr(first, last - first + 1);
                }
            } else if (ranged && !satisfiable) {
                status = 416;
                body.clear();
                extra += "Content-Range: bytes */" + std::to_string(route.body.size()) + "\r\n";
            } else if (ranged && route.rangeBarrier > 0 &&
                       !(inTurn = AwaitRangeTurn(req.path, route.rangeBarrier, first))) {
                // The turn did not come, because of the time limit or the shutdown. The wait has
                // already withdrawn its entry, so inTurn stays false and nothing is left to
                // report.
                status = 503;
                body.clear();
            } else if (ranged) {
                // Also reached after a successful wait: the condition above sets inTurn and is
                // then false, so control falls through to here.
                status = 206;
                // Both ends are inclusive: 2 to 4 is 4 - 2 + 1 = 3 bytes.
                body = route.body.substr(first, last - first + 1);
                extra += "Content-Range: bytes " + std::to_string(first) + "-" +
                         std::to_string(last) + "/" + std::to_string(route.body.size()) + "\r\n";
                if (route.onRange == RangeAnswer::CloseEarly) sendBody = body.size() / 2;
            } else {
                status = route.status;
                body = route.body;
                if (route.acceptRanges) extra += "Accept-Ranges: bytes\r\n";
                sendBody = route.closeAfter;
            }
        }
        // Content-Length gives the full body even when sendBody cuts it, so the client sees a
        // connection that closes too early: 100 bytes announced and 50 sent for CloseEarly.
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                           "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                           "Connection: close\r\n\r\n";
        if (SendAll(fd, head.data(), head.size()))
            SendAll(fd, body.data(), std::min(body.size(), sendBody));
        // Called whether or not sending worked; otherwise a lost client would keep lower ranges
        // waiting until their time limit.
        if (inTurn) RangeAnswered(req.path, first);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out before close: once closed, the number can be given to another descriptor,
        // which the destructor would then shut down.
        open_.erase(fd);
    }
    close(fd);
}
