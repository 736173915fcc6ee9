#include "viewer.h"

#include "sockets.h"
#include "stale_dirs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

Viewer::Viewer(EventLog& log) : log_(log), views_(log), printer_(log)
{
    views_.OnDisplayLost([this] { RemoveSocket(); });
    // Plain pointers to members of this object; the list does not own them. Its order is the order
    // in which clients are ticked.
    clients_.push_back(&views_);
    clients_.push_back(&printer_);
}

Viewer::~Viewer()
{
    // Only descriptors are closed here; the files on disk are the task of RemoveSocket.
    for (auto& entry : connections_)
        if (entry.second->fd >= 0)
            close(entry.second->fd);
    if (listenFd_ >= 0)
        close(listenFd_);
}

bool Viewer::Listen(const std::string& dir, const std::string& name, std::string& why)
{
    std::string where = dir;
    const std::string socketName = name.empty() ? "socket" : name;
    if (where.empty()) {
        std::string pattern = SocketDirParent() + "/tavoshow-XXXXXX";
        // mkdtemp writes the final name into pattern and creates the directory with mode 0700, the
        // mode the search for stale directories asks for.
        if (!mkdtemp(&pattern[0])) {
            why = "cannot make a socket directory: " + std::string(std::strerror(errno));
            return false;
        }
        where = privateDir_ = pattern;
        // privateDir_ is set by now, so RemoveSocket can take the directory away again if the
        // marker cannot be written.
        if (!WriteOwnerMarker(where, socketName, why)) {
            RemoveSocket();
            return false;
        }
    }
    socketPath_ = where + "/" + socketName;
    listenFd_ = ListenUnix(socketPath_, why);
    if (listenFd_ < 0) {
        socketPath_.clear();  // not ours: never removed
        RemoveSocket();
        return false;
    }
    return true;
}

void Viewer::RemoveSocket()
{
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
    if (!socketPath_.empty())
        unlink(socketPath_.c_str());
    if (!privateDir_.empty()) {
        // The socket and the marker go first, since rmdir takes only an empty directory.
        RemoveOwnerMarker(privateDir_);
        rmdir(privateDir_.c_str());
    }
    // Clearing the paths and the hooks makes a second call harmless, for instance when the display
    // is lost first and an exit follows.
    socketPath_.clear();
    privateDir_.clear();
    for (auto& hook : cleanups_)
        hook();
    cleanups_.clear();
}

void Viewer::RequestExit(const std::string& reason, int status)
{
    // The first request wins: later ones change neither the status nor the log.
    if (stop_)
        return;
    log_.Line("exit " + reason);
    RemoveSocket();
    stop_ = true;
    status_ = status;
}

Connection* Viewer::Find(int id)
{
    auto it = connections_.find(id);
    // A dead connection stays in the map until Sweep, but callers are told it is gone.
    return it == connections_.end() || it->second->dead ? nullptr : it->second.get();
}

std::vector<int> Viewer::OpenIds() const
{
    std::vector<int> ids;
    for (const auto& entry : connections_)
        if (!entry.second->dead)
            ids.push_back(entry.first);
    return ids;
}

void Viewer::SetReplyRule(uint32_t name, std::optional<ReplyRule> rule)
{
    if (rule)
        replyRules_[name] = std::move(*rule);
    else
        replyRules_.erase(name);
}

void Viewer::Close(Connection& c, const char* event)
{
    if (c.dead)
        return;
    views_.Forget(c.id);  // gone from the server before the line is seen
    log_.Line(std::string(event) + " " + std::to_string(c.id));
    close(c.fd);
    // The system may reuse the number at once; -1 keeps the destructor from closing somebody
    // else's descriptor.
    c.fd = -1;
    c.dead = true;
}

void Viewer::ServeConnection(int id, short revents)
{
    // Looked up by id because a callback earlier in the same round may have closed the connection.
    if (Connection* c = Find(id))
        c->Serve(revents, *this);
}

void Viewer::Accept()
{
    // The listening socket does not block, so this takes every waiting connection and stops when
    // accept fails.
    while (listenFd_ >= 0) {
        int fd = AcceptUnix(listenFd_);
        if (fd < 0)
            return;
        auto c = std::make_unique<Connection>();
        c->id = nextId_++;
        c->fd = fd;
        log_.Line("accept " + std::to_string(c->id));
        connections_[c->id] = std::move(c);
    }
}

void Viewer::ReadExitPipe()
{
    char buffer[256];
    ssize_t n = read(exitFd_, buffer, sizeof buffer);
    // Zero means that the last writer has closed the pipe. Bytes that do arrive are read and
    // dropped, so they do not wake poll again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        RequestExit("exitpipe", 0);
}

void Viewer::Sweep()
{
    for (auto it = connections_.begin(); it != connections_.end();)
        it = it->second->dead ? connections_.erase(it) : std::next(it);
}

int Viewer::Run()
{
    while (!stop_) {
        for (LoopClient* client : clients_)
            client->Tick();
        if (stop_)
            break;

        // Kept from round to round, so that a round allocates nothing.
        std::vector<Watch>& watches = watches_;
        watches.clear();
        if (signalFd_ >= 0)
            watches.push_back({signalFd_, POLLIN, [this](short) { RequestExit("signal", 0); }});
        if (listenFd_ >= 0)
            watches.push_back({listenFd_, POLLIN, [this](short) { Accept(); }});
        if (exitFd_ >= 0)
            watches.push_back({exitFd_, POLLIN, [this](short revents) {
                                   if (revents & POLLNVAL)
                                       exitFd_ = -1;
                                   else
                                       ReadExitPipe();
                               }});
        for (const auto& entry : connections_) {
            const Connection& c = *entry.second;
            short events = short((c.paused || c.readShut ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT));
            if (events != 0 || c.readShut)  // poll reports a hang-up unasked
                watches.push_back({c.fd, events, [this, id = c.id](short revents) { ServeConnection(id, revents); }});
        }
        for (LoopClient* client : clients_)
            client->CollectWatches(watches);

        int timeout = -1;
        Clock::time_point now = Clock::now();
        for (LoopClient* client : clients_) {
            std::optional<Clock::time_point> due = client->NextDeadline();
            if (!due)
                continue;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
            int wait = ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : int(ms);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }

        std::vector<pollfd>& fds = pollFds_;
        fds.clear();
        for (const Watch& w : watches)
            fds.push_back({w.fd, w.events, 0});
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            RequestExit(std::string("error poll ") + std::strerror(errno), 1);
            break;
        }
        for (size_t i = 0; i < fds.size() && !stop_; ++i)
            if (fds[i].revents)
                watches[i].ready(fds[i].revents);
        Sweep();
    }
    return status_;
}
