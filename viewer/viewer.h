// The stand-in viewer's core: its socket, the connections of the plug-in,
// the answers to requests, and the poll() loop that serves everything.
#pragma once
#include "connection.h"
#include "documents.h"
#include "eventlog.h"
#include "loop.h"
#include "printing.h"
#include "views.h"
#include "wire.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

// How requests of one name are answered.
struct ReplyRule {
    enum class Kind { Parts, None, Close } kind = Kind::Parts;
    std::vector<Part> parts;
};

class Viewer : private ConnectionOwner {
public:
    explicit Viewer(EventLog& log);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    EventLog& Log() { return log_; }
    Views& GetViews() { return views_; }
    Documents& Docs() { return docs_; }
    Printer& GetPrinter() { return printer_; }

    // Makes the listening socket: `dir`/`name`, or a fresh private directory
    // when `dir` is empty.
    bool Listen(const std::string& dir, const std::string& name, std::string& why);
    const std::string& SocketPath() const { return socketPath_; }

    void AddClient(LoopClient* client) { clients_.push_back(client); }
    // Watches descriptor `fd` for end of file (the exit pipe).
    void WatchExitPipe(int fd) { exitFd_ = fd; }
    void WatchSignals(int fd) { signalFd_ = fd; }

    // An open connection, or null.
    Connection* Find(int id);
    std::vector<int> OpenIds() const;
    int AcceptedCount() const { return nextId_ - 1; }

    // Queues one frame; false when the connection broke (it is then closed).
    bool SendFrame(Connection& c, uint32_t kind, uint32_t extra, const Bytes& payload)
    {
        return c.Send(BuildFrame(kind, extra, payload), *this);
    }
    bool SendRaw(Connection& c, const Bytes& bytes) { return c.Send(bytes, *this); }
    // Closes a connection and logs "<event> <id>".
    void Close(Connection& c, const char* event) override;
    void SetPaused(Connection& c, bool paused) { c.paused = paused; }

    void SetReplyRule(uint32_t name, std::optional<ReplyRule> rule);

    // Logs "exit <reason>", removes the socket and its private directory, and
    // stops the loop, which then returns `status`.
    void RequestExit(const std::string& reason, int status);
    bool Stopping() const { return stop_; }
    // Removes the socket files without logging (also for failed starts).
    void RemoveSocket();
    using CleanupHook = std::function<void()>;
    void AddCleanup(CleanupHook hook) { cleanups_.push_back(std::move(hook)); }

    int Run();

private:
    void Accept();
    void ServeConnection(int id, short revents);
    // Frames that arrive (dispatch.cpp).
    void DispatchFrame(Connection& c, const FrameHeader& h, const uint8_t* payload) override;
    void FrameTooLarge(Connection& c, uint32_t length) override;
    void AnswerRequest(Connection& c, const FrameHeader& h, const uint8_t* payload);
    void TakeReply(Connection& c, const FrameHeader& h, const uint8_t* payload);
    void ReadExitPipe();
    void Sweep();

    EventLog& log_;
    Views views_;
    Documents docs_;
    Printer printer_;
    std::vector<LoopClient*> clients_;
    std::vector<Watch> watches_;      // of the loop's current round
    std::vector<pollfd> pollFds_;
    std::vector<CleanupHook> cleanups_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::map<uint32_t, ReplyRule> replyRules_;
    int nextId_ = 1;
    int listenFd_ = -1;
    int exitFd_ = -1;
    int signalFd_ = -1;
    std::string socketPath_;
    std::string privateDir_;  // ours to remove; empty when the socket sits in a given directory
    bool stop_ = false;
    int status_ = 0;
};
