// What the benchmarks of the document path share: timing, child processes,
// documents, the stand-in viewer's control socket, the window check the
// plug-in makes on every chunk, the stand-in browser with the plug-in in this
// process, and figures of other processes from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Paths of the build's products (bench/CMakeLists.txt).
inline constexpr const char kPluginPath[] = TAVOLIN_PLUGIN_PATH;
inline constexpr const char kViewerPath[] = TAVOLIN_VIEWER_PATH;
inline constexpr const char kHostPath[] = TAVOHOST_PATH;

namespace tavohost {
class Host;
class Instance;
}  // namespace tavohost

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);
double Median(std::vector<double> values);

// One figure of a benchmark: the product's, its baseline from the same run
// and what the ratio should be ("" when there is no ratio).
struct Figure {
    std::string name;
    double product = 0;
    double baseline = 0;
    std::string unit;
    std::string target;  // e.g. ">= 0.8"
    bool ratio = true;
};
void Print(const Figure& f);
void Note(const std::string& text);  // a line of explanation
[[noreturn]] void Fail(const std::string& text);

// Runs `work` in a child process and returns what it returned; Fail()s when
// the child does not end normally. The child ends without running
// destructors of the parent's objects.
std::string InChild(const std::function<std::string()>& work);
// Words of a child's answer as numbers.
std::vector<double> Numbers(const std::string& text);

// Medians of `runs` turns of product and baseline, taken one after the
// other so that both see the machine in the same state.
struct Turns {
    double product = 0;
    double baseline = 0;
};
Turns TakeTurns(int runs, const std::function<double()>& product, const std::function<double()>& baseline);

// A file of `size` bytes that differ from offset to offset.
void WriteDocument(const std::string& path, size_t size);
// A private directory; removed with what it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A client of the stand-in viewer's control socket.
class ViewerControl {
public:
    ~ViewerControl();
    // Connects, retrying while the viewer starts.
    bool Connect(const std::string& path, int timeoutMs = 10000);
    // One command line and its answer line ("" when the connection broke).
    std::string Command(const std::string& line);
    // Waits until the viewer holds every byte of the stream.
    bool WaitComplete(const std::string& conn, const std::string& stream, int timeoutMs = 120000);

private:
    int fd_ = -1;
    std::string pending_;
};

// XGetWindowAttributes and XQueryTree on a window, as the plug-in makes them
// for every chunk of data it gets.
class WindowCheck {
public:
    WindowCheck();
    ~WindowCheck();
    void Run();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The stand-in browser with the plug-in loaded in this process, one
// full-page instance shown, and the stand-in viewer started by the plug-in
// without a log and with a control socket. For use in a child process.
class Browser {
public:
    Browser();
    ~Browser();
    tavohost::Host& Host() { return *host_; }
    tavohost::Instance& Instance() { return *instance_; }
    ViewerControl& Control() { return control_; }
    // Runs `work` on a thread of its own while this thread serves the
    // browser's event loop; returns when the work is done.
    void WhileServing(const std::function<void()>& work);
    // Opens the URL as the document and serves the loop until the viewer
    // holds all of it; the seconds from the load to then.
    double Load(const std::string& url);

private:
    TempDir dir_;
    std::unique_ptr<tavohost::Host> host_;
    tavohost::Instance* instance_ = nullptr;
    ViewerControl control_;
};

// A program run with its output thrown away and these variables added to
// the environment; ended (SIGTERM, then waited for) by the destructor.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& environment);
    ~Program();
    pid_t Pid() const { return pid_; }
    bool Running();
    // SIGINT or SIGTERM, then the exit status (-1 when it did not exit normally).
    int Stop(int signal);

private:
    pid_t pid_ = -1;
};

// A process that answers every `request` bytes it reads with `answer` bytes,
// on the second socket of the pair, until the first one is closed; its pid.
// The second socket is closed here.
pid_t StartResponder(const int pair[2], size_t request, size_t answer);

// Figures of another process.
long PeakKiB(pid_t pid);  // VmHWM
long ContextSwitches(pid_t pid);  // of all its threads
// Its child process running `executable` (by file name), or -1.
pid_t ChildRunning(pid_t parent, const std::string& executable);

}  // namespace bench
