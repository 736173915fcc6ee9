/*
 * Serves text commands from clients of a Unix socket as part of the viewer's loop. CollectWatches
 * names the descriptors to poll; Serve appends what it reads to a client's input, and RunLines
 * cuts whole lines from it and runs each through the Commands table. An outcome with a pending
 * check parks the client, and Tick later finishes it with the answer or a time-out and resumes the
 * lines held back. Dropping a client closes its descriptor and marks it dead but leaves the map
 * entry for Tick to erase, so a Client reference survives the calls made with it.
 */
#include "control.h"

#include "sockets.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line longer than this can only be a runaway client.
constexpr size_t kMaxLine = 64u << 20;

// Only spaces separate words, and a run of them yields no empty word: "a  b " gives "a" and "b".
std::vector<std::string> SplitWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (true) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos)
            return words;
        size_t end = line.find(' ', pos);
        words.push_back(line.substr(pos, end - pos));
        if (end == std::string::npos)
            return words;
        pos = end;
    }
}

Outcome Execute(Viewer& viewer, const std::string& line)
{
    std::vector<std::string> words = SplitWords(line);
    if (words.empty())
        return Outcome::Now("err empty-command");
    auto it = Commands().find(words[0]);
    if (it == Commands().end())
        return Outcome::Now("err unknown-command " + words[0]);
    return it->second(viewer, Args(words.begin() + 1, words.end()));
}

}  // namespace

Outcome Outcome::Now(std::string answer)
{
    Outcome o;
    o.answer = std::move(answer);
    return o;
}

// The time-out counts from this call, not from the first time the check is asked.
Outcome Outcome::Later(std::function<std::optional<std::string>()> check, unsigned timeoutMs,
                       std::function<void()> cancel)
{
    Outcome o;
    o.pending = std::move(check);
    o.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    o.cancel = std::move(cancel);
    return o;
}

Control::~Control()
{
    for (auto& entry : clients_)
        if (entry.second.fd >= 0)
            close(entry.second.fd);
    if (listenFd_ >= 0)
        close(listenFd_);
}

bool Control::Listen(const std::string& path, std::string& why)
{
    if (!IsPrivateDir(DirName(path), why))
        return false;
    struct stat st;
    // lstat sees a dangling link, which stat would report as ENOENT. Failures other than ENOENT
    // are refused too, since they leave open whether the name exists.
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
        why = "control path " + path + " exists already";
        return false;
    }
    listenFd_ = ListenUnix(path, why);
    if (listenFd_ < 0)
        return false;
    // Registered only once listening has succeeded, so a name that was refused above is not
    // unlinked at exit.
    viewer_.AddCleanup([path] { unlink(path.c_str()); });
    return true;
}

void Control::CollectWatches(std::vector<Watch>& out)
{
    if (listenFd_ >= 0)
        out.push_back({listenFd_, POLLIN, [this](short) { Accept(); }});
    for (auto& entry : clients_) {
        Client& c = entry.second;
        short events = short((c.waiting ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT));
        // The callback keeps the id, not the reference: Serve looks the client up again and does
        // nothing if it is gone.
        if (!c.dead && events)
            out.push_back({c.fd, events, [this, id = entry.first](short revents) { Serve(id, revents); }});
    }
}

std::optional<Clock::time_point> Control::NextDeadline() const
{
    std::optional<Clock::time_point> next;
    for (const auto& entry : clients_)
        if (entry.second.waiting && (!next || entry.second.waiting->deadline < *next))
            next = entry.second.waiting->deadline;
    return next;
}

void Control::Tick()
{
    for (auto& entry : clients_) {
        Client& c = entry.second;
        if (c.dead || !c.waiting)
            continue;
        // Asked before the clock is looked at, so an answer that is ready at the deadline still
        // wins over the time-out.
        std::optional<std::string> answer = c.waiting->pending();
        if (!answer && Clock::now() < c.waiting->deadline)
            continue;
        // Moved out first: Drop cancels whatever is still waiting, so a failed write in Finish
        // would otherwise cancel a wait that is over, and RunLines runs nothing while a wait is
        // set.
        Outcome done = std::move(*c.waiting);
        c.waiting.reset();
        if (!answer && done.cancel)
            done.cancel();
        Finish(c, answer ? *answer : "err timeout", done.after);
        RunLines(c);
    }
    for (auto it = clients_.begin(); it != clients_.end();)
        it = it->second.dead ? clients_.erase(it) : std::next(it);
}

void Control::Accept()
{
    while (true) {
        int fd = AcceptUnix(listenFd_);
        if (fd < 0)
            return;
        clients_[nextId_++].fd = fd;
    }
}

void Control::Serve(int id, short revents)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    Client& c = it->second;
    if (!c.out.empty())
        Flush(c);
    if (c.dead || c.waiting || !(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    char buffer[65536];
    ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Drop(c);
        return;
    }
    c.in.append(buffer, size_t(n));
    RunLines(c);
    // What remains is an unfinished line, or lines held back by a wait.
    if (c.in.size() > kMaxLine)
        Drop(c);
}

void Control::RunLines(Client& c)
{
    size_t newline;
    // Tested anew for each line, because the command just run may have started a wait, stopped the
    // viewer or lost the client.
    while (!c.dead && !c.waiting && !viewer_.Stopping() && (newline = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, newline);
        c.in.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Outcome o = Execute(viewer_, line);
        if (o.pending)
            c.waiting = std::move(o);
        else
            Finish(c, o.answer, o.after);
    }
}

void Control::Finish(Client& c, const std::string& answer, const std::function<void()>& after)
{
    c.out += answer + "\n";
    if (after) {
        WriteAll(c.fd, c.out);  // the answer goes out before the process may end
        c.out.clear();
        after();
    } else {
        Flush(c);
    }
}

void Control::Flush(Client& c)
{
    while (!c.dead && !c.out.empty()) {
        // A vanished peer gives EPIPE instead of a SIGPIPE that would end the process, and a slow
        // one gives EAGAIN; the rest then stays in `out` until POLLOUT.
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            c.out.erase(0, size_t(n));
        else if (n < 0 && errno == EAGAIN)
            return;
        else if (!(n < 0 && errno == EINTR))
            Drop(c);
    }
}

void Control::Drop(Client& c)
{
    if (c.dead)
        return;
    if (c.waiting && c.waiting->cancel)
        c.waiting->cancel();
    c.waiting.reset();
    close(c.fd);
    c.fd = -1;
    c.dead = true;
}
