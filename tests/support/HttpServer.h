// HTTP servers for tests, on the loopback interface only.
//
// NginxServer runs the system's nginx with a configuration of its own in a
// private temporary directory, on a free port, serving a directory of test
// files (byte ranges, Last-Modified and Accept-Ranges as nginx does them):
//
//     NginxServer nginx;
//     nginx.WriteFile("doc.pdf", bytes);
//     ASSERT_TRUE(nginx.Start()) << nginx.Error();
//     std::string url = nginx.Url("doc.pdf");
//     ... nginx.AccessLog() shows each request's Range header ...
//
// ScriptedHttpServer is a small server of plain sockets in threads of the
// test process. Each path is told how to answer; Range requests may be
// honoured (206), answered with 200 and the whole body, answered with a body
// that begins with "Content-Range: bytes FIRST-LAST/TOTAL" text and two line
// ends (made from the range asked for, or a text of the test's choice), or
// cut short. It records every request, POST bodies included. Each answer
// closes its connection.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline constexpr const char kNginxPath[] = "/usr/sbin/nginx";

class NginxServer {
public:
    struct AccessEntry {
        std::string method;
        std::string uri;
        int status = 0;
        std::string range;  // the Range header; "" when none
        long bytes = 0;     // body bytes sent
    };

    // Makes the private directory and, in it, the served directory Root().
    NginxServer();
    // Stops nginx and removes the private directory with Root().
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // File name extension -> MIME type, for files served after Start();
    // pdf, txt and html are known already.
    void AddType(const std::string& extension, const std::string& mimeType);
    // Writes a file into Root() (before or after Start()); returns its path.
    std::string WriteFile(const std::string& name, const std::string& bytes);

    // Starts nginx and waits until it accepts connections. False with Error()
    // when it cannot be started.
    bool Start();
    void Stop();
    bool Running() const { return pid_ > 0; }
    const std::string& Error() const { return error_; }

    const std::string& Dir() const { return dir_; }
    const std::string& Root() const { return root_; }
    int Port() const { return port_; }
    std::string Url(const std::string& path) const;  // http://127.0.0.1:PORT/path
    // The requests logged so far; each call reads only what was added since
    // the last, so that a wait may look at it every turn of a loop. The
    // vector stays valid until the next call.
    const std::vector<AccessEntry>& AccessLog() const;

private:
    bool StartOnce(int port, bool* portTaken);
    std::string ErrorLog() const;

    std::string dir_;
    std::string root_;
    std::vector<std::pair<std::string, std::string>> types_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
    mutable std::vector<AccessEntry> access_;
    mutable std::string accessPartial_;  // the start of a line still being written
    mutable off_t accessOffset_ = 0;
};

class ScriptedHttpServer {
public:
    enum class RangeAnswer {
        Honour,            // 206 with Content-Range
        WholeBody,         // 200 with the whole body
        ContentRangeBody,  // 200 whose body begins with Content-Range text
        CloseEarly,        // 206 headers, then half the bytes, then the connection closes
    };

    struct Route {
        std::string body;  // the resource; also the answer to a POST
        std::string contentType = "application/octet-stream";
        int status = 200;             // of answers without a Range header
        bool acceptRanges = true;     // "Accept-Ranges: bytes" on those answers
        std::string lastModified;     // a Last-Modified value; "" for none
        std::size_t closeAfter = std::string::npos;  // body bytes sent before closing early
        RangeAnswer onRange = RangeAnswer::Honour;
        // ContentRangeBody: the whole body when not empty; otherwise
        // "Content-Range: bytes FIRST-LAST/TOTAL\r\n\r\n" and those bytes.
        std::string rangeBody;
        // Honour: range answers wait until this many range requests of the
        // path have arrived, then go out one at a time, the highest first
        // byte first; one still waiting at the tests' wait ceiling (kHangMs)
        // is answered 503.
        std::size_t rangeBarrier = 0;
    };

    struct Request {
        std::string method;
        std::string path;   // as requested, query included
        std::string range;  // the Range header; "" when none
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    // Listens on a free loopback port and serves from a thread.
    ScriptedHttpServer();
    // Stops serving: open connections are shut down, threads joined.
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    bool Ok() const { return listenFd_ >= 0; }
    const std::string& Error() const { return error_; }
    int Port() const { return port_; }
    std::string Url(const std::string& path) const;

    // Paths are matched without their query. Unknown paths get 404.
    void Set(const std::string& path, const Route& route);
    std::vector<Request> Requests() const;
    std::size_t RequestCount() const;

private:
    void Serve();
    void Handle(int fd);
    bool FindRoute(const std::string& path, Route* route) const;
    // Waits for the turn of the range answer starting at `first` (rangeBarrier);
    // false when it does not come.
    bool AwaitRangeTurn(const std::string& path, std::size_t barrier, std::size_t first);
    void RangeAnswered(const std::string& path, std::size_t first);

    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::string error_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::multiset<std::size_t>> unanswered_;  // range firsts per path
    std::map<std::string, std::size_t> rangesArrived_;
    bool stopping_ = false;
    std::vector<std::pair<std::string, Route>> routes_;
    std::vector<Request> requests_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};
