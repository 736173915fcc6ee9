// The stand-in browser as a program with a document shown through the
// plug-in and the stand-in viewer: (d) system calls while nothing happens,
// (e) peak memory of both processes by document size.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Benchmarks.h"

namespace bench {
namespace {

// tavohost showing the URL full page, until the viewer holds every byte.
class Shown {
public:
    explicit Shown(const std::string& url)
        : control_(dir_.Path() + "/control"),
          host_({kHostPath, "--plugin", kPluginPath, "--full", "--url", url, "--xrm",
                 std::string("tavohost.tavoExecFileName: ") + kViewerPath},
                {"TAVOSTANDIN_CONTROL=" + control_})
    {
        ViewerControl control;
        // Connect retries because the viewer is started by the plug-in, some time after the host.
        // The wait for the bytes may take five minutes here, in place of the default two.
        if (!control.Connect(control_) || !control.WaitComplete("2", "owner:docstream", 300000))
            Fail("the viewer did not get all of " + url);
        // Looked up after the wait, when the viewer is known to have started. It is found among
        // the host's children by file name, so kViewerPath has to end in "tavoshow".
        viewer_ = ChildRunning(host_.Pid(), "tavoshow");
        if (viewer_ < 0)
            Fail("no viewer process");
    }
    pid_t Browser() const { return host_.Pid(); }
    pid_t Viewer() const { return viewer_; }

private:
    // The order of these members matters: control_ is built from dir_ and host_ from control_, and
    // on destruction the host is ended before its directory is removed.
    TempDir dir_;
    std::string control_;
    Program host_;
    pid_t viewer_ = -1;
};

bool HaveStrace()
{
    return access("/usr/bin/strace", X_OK) == 0;
}

// System calls strace counted in its summary (none: no "total" line).
long CountedCalls(const std::string& summary)
{
    std::ifstream in(summary);
    if (!in)
        Fail("strace wrote no summary");
    std::string line;
    long calls = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        // In a line such as "100.00 0.000120 4 30 total" the fourth word, 30, is the number of
        // calls. An errors column adds a sixth word before "total" and leaves that index as it is.
        if (!w.empty() && w.back() == "total" && w.size() >= 5)
            calls = std::atol(w[3].c_str());
    }
    return calls;
}

}  // namespace

void IdleCalls(const Setup& setup)
{
    bool strace = HaveStrace();
    std::printf("\n(d) idle, a document shown: %s per second over %d s\n",
                strace ? "system calls (strace -c -f)" : "context switches (strace is missing)", setup.idleSeconds);
    for (const char* scheme : {"file", "http"}) {
        Shown shown(setup.Url(scheme, 16 * kMiB));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what follows the load is over
        double seconds = setup.idleSeconds;
        std::vector<double> counts;
        if (strace) {
            // Declared before the tracers so that it is destroyed after them: they write their
            // summaries into it.
            TempDir dir;
            std::vector<std::unique_ptr<Program>> tracers;
            // Both tracers run over the same wait. The index further down and counts[0] and
            // counts[1] rely on this order, browser then viewer.
            for (pid_t pid : {shown.Browser(), shown.Viewer()}) {
                std::string out = dir.Path() + "/" + std::to_string(pid);
                tracers.push_back(std::make_unique<Program>(
                    std::vector<std::string>{"/usr/bin/strace", "-c", "-f", "-q", "-o", out, "-p", std::to_string(pid)},
                    std::vector<std::string>{}));
            }
            std::this_thread::sleep_for(std::chrono::seconds(setup.idleSeconds));
            for (size_t i = 0; i < tracers.size(); ++i) {
                pid_t pid = i == 0 ? shown.Browser() : shown.Viewer();
                // Checked before the signal: a tracer that could not attach has ended by itself by
                // now, and the result of Stop() is not looked at.
                if (!tracers[i]->Running())
                    Fail("strace could not follow process " + std::to_string(pid));
                tracers[i]->Stop(SIGINT);  // it writes its summary and ends
                counts.push_back(double(CountedCalls(dir.Path() + "/" + std::to_string(pid))) / seconds);
            }
        } else {
            // The counters are running totals, so the idle rate comes from the difference of two
            // readings: 50 more switches after 10 s are 5 per second.
            long browser = ContextSwitches(shown.Browser()), viewer = ContextSwitches(shown.Viewer());
            std::this_thread::sleep_for(std::chrono::seconds(setup.idleSeconds));
            counts.push_back(double(ContextSwitches(shown.Browser()) - browser) / seconds);
            counts.push_back(double(ContextSwitches(shown.Viewer()) - viewer) / seconds);
        }
        Print({std::string(scheme) + ": browser", counts[0], 0, "/s", "0", false});
        Print({std::string(scheme) + ": viewer", counts[1], 0, "/s", "0", false});
    }
}

void PeakMemory(const Setup& setup)
{
    int runs = std::min(setup.runs, 3);
    std::printf("\n(e) peak memory (VmHWM, MiB, median of %d)\n", runs);
    for (const char* scheme : {"file", "http"}) {
        double browserBase = 0, viewerBase = 0;
        for (size_t size : kDocumentSizes) {
            std::vector<double> browser, viewer;
            for (int run = 0; run < runs; ++run) {
                // Each run gets a new browser and viewer, because VmHWM is a high-water mark and
                // would keep the peak of a larger document loaded before.
                Shown shown(setup.Url(scheme, size));
                browser.push_back(double(PeakKiB(shown.Browser())) / 1024);
                viewer.push_back(double(PeakKiB(shown.Viewer())) / 1024);
            }
            double b = Median(browser), v = Median(viewer);
            // kDocumentSizes must begin with its smallest document, whose peaks are the bases for
            // the larger ones of the same scheme.
            if (size == kDocumentSizes.front()) {
                browserBase = b, viewerBase = v;
                std::printf("%s: 1 KiB document: browser %.1f, viewer %.1f (the bases)\n", scheme, b, v);
                continue;
            }
            double doc = double(size) / kMiB;
            // The browser is judged by its growth in MiB, the viewer by its growth per MiB of
            // document: from a base of 25 to 89 with a 64 MiB document gives 64 / 64 = 1.00.
            std::printf("%s: %3zu MiB document: browser %7.1f, %+7.1f over its base (target <= +16); "
                        "viewer %7.1f, %.2f x document + base (target <= 1.10)\n",
                        scheme, size / kMiB, b, b - browserBase, v, (v - viewerBase) / doc);
            std::fflush(stdout);
        }
    }
}

}  // namespace bench
