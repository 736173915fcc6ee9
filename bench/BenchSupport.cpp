/*
 * Supplies benchmarks with medians and printed figures, forked measurements, test documents,
 * helper processes, process figures from /proc, and a plug-in host driven in this process. Browser
 * ties several parts together: it names a control socket in the environment, loads the plug-in,
 * creates an instance and connects a ViewerControl to that socket. Its Load then opens a URL and
 * times it until the viewer reports the stream complete, with the wait on a worker thread and the
 * event loop on the calling one. Setup and measurement errors mostly end the process through Fail
 * instead of being returned.
 */
#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

#include "Host.h"

extern char** environ;

namespace bench {

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Takes a copy because it sorts. An even count averages the middle two: 9, 1, 4, 2 gives (2 + 4) /
// 2 = 3. No values give 0.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Product and baseline alternate within each run, so slow drift in the machine's speed falls on
// both sides. The medians then drop single outliers.
Turns TakeTurns(int runs, const std::function<double()>& product, const std::function<double()>& baseline)
{
    std::vector<double> products, baselines;
    for (int run = 0; run < runs; ++run) {
        products.push_back(product());
        baselines.push_back(baseline());
    }
    return {Median(products), Median(baselines)};
}

void Print(const Figure& f)
{
    if (!f.ratio) {
        std::printf("%-44s %12.1f %-5s  target %s\n", f.name.c_str(), f.product, f.unit.c_str(),
                    f.target.c_str());
    } else {
        // A baseline of 0 prints a ratio of 0 instead of dividing by it.
        double ratio = f.baseline > 0 ? f.product / f.baseline : 0;
        std::printf("%-44s %12.1f %-5s  baseline %10.1f  ratio %6.2f  target %s\n", f.name.c_str(), f.product,
                    f.unit.c_str(), f.baseline, ratio, f.target.c_str());
    }
    std::fflush(stdout);
}

void Note(const std::string& text)
{
    std::printf("  %s\n", text.c_str());
    std::fflush(stdout);
}

void Fail(const std::string& text)
{
    std::fprintf(stderr, "tavolin_bench: %s\n", text.c_str());
    // Does not unwind the stack, so destructors of the callers' local objects do not run.
    std::exit(1);
}

// Runs the work in a forked child and returns its text through a pipe, so memory and state the
// work changes stay out of this process.
std::string InChild(const std::function<std::string()>& work)
{
    // Output still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        Fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        Fail("fork");
    if (pid == 0) {
        close(fds[0]);
        std::string result = work();
        size_t done = 0;
        while (done < result.size()) {
            ssize_t n = write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        std::fflush(nullptr);
        // Leaves without the exit handlers and static destructors inherited from the parent, which
        // is why stdio is flushed by hand just before. A result that was not fully written gives
        // status 1.
        _exit(done == result.size() ? 0 : 1);
    }
    // While the parent held this end open, its read loop would never see end of file.
    close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    // Reads to the end before waiting for the child. The other order could hang: a child with more
    // output than the pipe holds blocks in write and never exits.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            result.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Also catches a child killed by a signal. The status printed is the raw wait status, so exit
    // code 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("a measurement failed (status " + std::to_string(status) + ")");
    return result;
}

std::vector<double> Numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> out;
    double value;
    // Stops at the first word that is not a number: "1.5 2 x 3" gives 1.5 and 2.
    while (in >> value)
        out.push_back(value);
    return out;
}

void WriteDocument(const std::string& path, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    // A fixed start gives the same bytes for the same size on each run. It must not be 0, because
    // shifts and xors would keep it 0 forever.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (size_t done = 0; done < size;) {
        for (uint64_t& word : block) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            word = state;
        }
        // Cuts the last block to fit: 2.5 MiB takes three passes, the last writing 0.5 MiB.
        size_t n = std::min(size - done, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        done += n;
    }
    // A stream stays failed once it has failed, so this one test also catches a file that could
    // not be opened.
    if (!out)
        Fail("cannot write " + path);
}

TempDir::TempDir()
{
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so it needs
    // this writable string, which then holds the real path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavolin-bench-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        Fail("cannot make a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ignored);
}

ViewerControl::~ViewerControl()
{
    if (fd_ >= 0)
        close(fd_);
}

bool ViewerControl::Connect(const std::string& path, int timeoutMs)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminator is copied as well. Linux has 108 bytes
    // here, so the longest path is 107.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The socket may not exist yet, so refusals are retried until the deadline, each time with a
    // new descriptor.
    while (Clock::now() < deadline) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            fd_ = fd;
            return true;
        }
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Sends one line and returns the next line received, without its newline. An empty string stands
// for a broken connection.
std::string ViewerControl::Command(const std::string& line)
{
    std::string out = line + "\n";
    for (size_t done = 0; done < out.size();) {
        ssize_t n = write(fd_, out.data() + done, out.size() - done);
        if (n <= 0 && errno != EINTR)
            return "";
        done += n > 0 ? size_t(n) : 0;
    }
    for (;;) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string answer = pending_.substr(0, newline);
            // Bytes after the newline stay in pending_ for the next call: from "ok\nerr" this
            // returns "ok" and keeps "err".
            pending_.erase(0, newline + 1);
            return answer;
        }
        char buffer[4096];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        pending_.append(buffer, size_t(n));
    }
}

bool ViewerControl::WaitComplete(const std::string& conn, const std::string& stream, int timeoutMs)
{
    // Until the plug-in has announced the stream, the viewer does not know it.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string wait = "wait-complete " + conn + " " + stream + " " + std::to_string(timeoutMs);
    for (;;) {
        std::string answer = Command(wait);
        if (answer == "ok")
            return true;
        // 13 is the length of "err no-stream". Only that answer is retried; a different error, or
        // the empty string of a lost connection, fails at once.
        if (answer.compare(0, 13, "err no-stream") != 0 || Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct WindowCheck::Parts {
    Display* display = nullptr;
    Window window = 0;
};

WindowCheck::WindowCheck() : parts_(std::make_unique<Parts>())
{
    // A server that many clients reach at once may refuse for a moment.
    for (int attempt = 0; attempt < 50 && !parts_->display; ++attempt) {
        // No pause before the first attempt, so 50 attempts sleep 49 times, 4.9 seconds at most.
        if (attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        parts_->display = XOpenDisplay(nullptr);
    }
    if (!parts_->display)
        Fail("cannot open the X display");
    parts_->window = XCreateSimpleWindow(parts_->display, DefaultRootWindow(parts_->display), 0, 0, 100, 100,
                                         0, 0, 0);
    // Waits until the server has handled the window's creation, so that this work does not fall
    // into the first Run.
    XSync(parts_->display, False);
}

WindowCheck::~WindowCheck()
{
    XDestroyWindow(parts_->display, parts_->window);
    XCloseDisplay(parts_->display);
}

// Both queries need an answer from the server, so a call lasts at least as long as the server
// takes to reply. The answers themselves are dropped.
void WindowCheck::Run()
{
    XWindowAttributes attributes;
    XGetWindowAttributes(parts_->display, parts_->window, &attributes);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(parts_->display, parts_->window, &root, &parent, &children, &count);
    if (children)
        XFree(children);
}

Browser::Browser()
{
    std::string control = dir_.Path() + "/control";
    // Set before the plug-in is loaded, so that processes started from here on inherit it.
    setenv("TAVOSTANDIN_CONTROL", control.c_str(), 1);
    unsetenv("TAVOSTANDIN_LOG");
    host_ = std::make_unique<tavohost::Host>();
    host_->putResource("tavohost.tavoExecFileName", kViewerPath);
    std::string error;
    if (!host_->load(kPluginPath, &error))
        Fail("cannot load the plug-in: " + error);
    if (host_->initialize() != NPERR_NO_ERROR)
        Fail("NP_Initialize failed");
    tavohost::InstanceOptions options;
    options.mode = NP_FULL;
    instance_ = host_->createInstance(options);
    if (!instance_ || instance_->newResult() != NPERR_NO_ERROR)
        Fail("NPP_New failed");
    // Connect keeps trying, which leaves the viewer time to start and create its socket.
    if (!control_.Connect(control))
        Fail("the viewer's control socket does not answer");
    host_->pump(50);  // the view is made
}

Browser::~Browser() = default;

namespace {

void Woken(XtPointer, int* fd, XtInputId*)
{
    char bytes[16];
    // Empties the pipe until the non-blocking read finds nothing. Bytes left behind would keep the
    // input ready and call this again and again.
    while (read(*fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

// Runs the work on a second thread while this one keeps handling events, for work that waits on
// something only the event loop can move forward. Returns once the work is done.
void Browser::WhileServing(const std::function<void()>& work)
{
    int wake[2];
    // Non-blocking, because Woken reads until the pipe is empty and would otherwise hang there.
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        Fail("pipe");
    XtInputId input = XtAppAddInput(host_->appContext(), wake[0], reinterpret_cast<XtPointer>(XtInputReadMask),
                                    Woken, nullptr);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        // Set before the byte is written, so that the loop woken by the byte already sees it.
        done = true;
        char byte = 0;
        ssize_t ignored = write(wake[1], &byte, 1);
        (void)ignored;
    });
    // A pump that ends after its 1000 ms limit is simply started again; only the flag ends the
    // loop.
    while (!done)
        host_->pumpUntil([&] { return done.load(); }, 1000, tavohost::Host::Check::AfterEvents);
    // The worker may still be writing its byte when the flag is seen, so it is joined before the
    // pipe is closed. The input is removed first too, or Xt would watch a closed descriptor.
    worker.join();
    XtRemoveInput(input);
    close(wake[0]);
    close(wake[1]);
}

double Browser::Load(const std::string& url)
{
    bool complete = false;
    // Started before openURL, so the cost of that call is included.
    Clock::time_point start = Clock::now(), end;
    if (host_->openURL(*instance_, url) != NPERR_NO_ERROR)
        Fail("cannot open " + url);
    WhileServing([&] {
        complete = control_.WaitComplete("2", "owner:docstream");
        // Taken on the worker as soon as the answer is in, so waking and joining the threads is
        // not measured. Both variables are read only after the join, so they need no lock.
        end = Clock::now();
    });
    if (!complete)
        Fail("the viewer did not get all of " + url);
    return Seconds(end - start);
}

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& environment)
{
    // The given entries come before the inherited ones, so a lookup that takes the first match
    // finds them when a name occurs twice.
    std::vector<std::string> env = environment;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // These pointers lead into the strings of `env`, so it must not change between here and the
    // spawn.
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The first argument must be a path, since posix_spawn does not search PATH. Standard output
    // is discarded; standard error is inherited.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0)
        Fail("cannot start " + args[0]);
}

Program::~Program()
{
    Stop(SIGTERM);
}

bool Program::Running()
{
    int status = 0;
    // Collects a program that has ended and forgets its number, so that a later Stop cannot signal
    // an unrelated process that was given the same one.
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
        pid_ = -1;
    return pid_ > 0;
}

// Sends the signal and blocks until the program ends. Gives its exit code, or -1 if it had already
// been collected or was ended by a signal.
int Program::Stop(int signal)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks a child that reads `request` bytes and writes `answer` bytes in turn until the other end
// closes. The caller keeps only pair[0] and has to collect the child itself.
pid_t StartResponder(const int pair[2], size_t request, size_t answer)
{
    int fd = pair[1];
    pid_t pid = fork();
    if (pid < 0)
        Fail("fork");
    if (pid == 0) {
        // If the child kept its copy of the caller's end, it would never see end of file when the
        // caller closes that end.
        close(pair[0]);
        std::vector<char> in(256 * 1024), out(answer, 'a');
        for (;;) {
            for (size_t got = 0; got < request;) {
                // Never reads past the current request. One of 600 KiB takes at least three reads,
                // as the buffer holds 256 KiB.
                ssize_t n = read(fd, in.data(), std::min(in.size(), request - got));
                if (n == 0 || (n < 0 && errno != EINTR))
                    _exit(0);
                got += n > 0 ? size_t(n) : 0;
            }
            for (size_t sent = 0; sent < answer;) {
                ssize_t n = write(fd, out.data() + sent, answer - sent);
                if (n < 0 && errno != EINTR)
                    _exit(0);
                sent += n > 0 ? size_t(n) : 0;
            }
        }
    }
    close(fd);
    return pid;
}

namespace {

// The number after "<key>:" in /proc/<pid>/status-like text; -1 when absent.
long StatusField(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    // The key must start the line and be followed by a colon, so "voluntary_ctxt_switches" does
    // not match the "nonvoluntary" line. atol skips the blanks and stops at the unit: "VmHWM: 1234
    // kB" gives 1234.
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

}  // namespace

// VmHWM is the largest resident size the process has reached so far, not its present one.
long PeakKiB(pid_t pid)
{
    return StatusField("/proc/" + std::to_string(pid) + "/status", "VmHWM");
}

// Adds up the threads alive at this moment, since each has its own counters. A process that does
// not exist gives 0.
long ContextSwitches(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string status = task.path().string() + "/status";
        total += StatusField(status, "voluntary_ctxt_switches") + StatusField(status, "nonvoluntary_ctxt_switches");
    }
    return total;
}

// Looks for a direct child of `parent` whose executable has this file name, without its directory.
// The first match wins; -1 means none.
pid_t ChildRunning(pid_t parent, const std::string& executable)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        // Only the entries in /proc whose names are all digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path().string() + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself contain blanks or a ')', so the
        // last one is taken. "42 (a) b) S 7" leaves "S 7", which gives the state S and the parent
        // 7.
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent)
            continue;
        std::error_code ignored;
        // A link that cannot be read gives an empty path, which matches no name, so the search
        // goes on.
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ignored);
        if (exe.filename() == executable)
            return pid_t(std::atol(name.c_str()));
    }
    return -1;
}

}  // namespace bench
