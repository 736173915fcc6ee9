// tavohost: runs a plug-in module in the stand-in browser host and prints the
// navigations (script alerts) and status texts it asks for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Host.h"
#include "HostStreams.h"
#include "Print.h"

namespace {

// volatile sig_atomic_t is the type a signal handler may portably write. It is never cleared, so
// one signal makes run skip every later phase.
volatile std::sig_atomic_t gStop = 0;
// Index 0 is the end Xt watches, index 1 the end the handler writes.
int gSignalPipe[2] = {-1, -1};  // wakes the event loop for a signal

// Does only what is allowed in a signal handler: sets the flag, then calls write. The flag comes
// first so that the woken loop finds it set. A failed write on a full pipe can be ignored, because
// the bytes already there wake the loop.
void onSignal(int) {
  gStop = 1;
  char byte = 0;
  ssize_t ignored = write(gSignalPipe[1], &byte, 1);
  (void)ignored;
}

// Empties the pipe, or Xt would find it readable again at once and keep calling. The read end must
// be non-blocking: the loop ends when read fails for lack of data.
void signalArrived(XtPointer, int* fd, XtInputId*) {
  char bytes[16];
  while (read(*fd, bytes, sizeof bytes) > 0) {
  }
}

const char kUsage[] =
    "usage: tavohost --plugin PATH [--full] [--mime TYPE] [--attr NAME=VALUE]...\n"
    "                [--url URL] [--size WxH] [--ua TEXT] [--np-version MAJOR.MINOR]\n"
    "                [--xrm 'RESOURCE: VALUE']... [--display NAME]\n"
    "                [--screenshot FILE] [--screenshot-ms N] [--run-ms N]\n"
    "                [--print-to FILE] [--print-ms N]\n"
    "Runs until --run-ms have passed (default: until interrupted, or until the\n"
    "screenshot is taken and the page printed when asked for).\n";

// A runMs of -1 means no limit. The other times are waits before the screenshot and before
// printing.
struct Options {
  std::string plugin, mime = "application/pdf", url, ua, screenshot, display, printTo;
  bool full = false;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::string> xrm;
  int width = 800, height = 600;
  int npMajor = NP_VERSION_MAJOR, npMinor = NP_VERSION_MINOR;
  long screenshotMs = 1000, printMs = 1000, runMs = -1;
};

// Accepts only a whole, non-negative decimal: "250" passes, while "", "12x" and "-1" fail. So
// --run-ms cannot spell out the unlimited default; it has to be left off.
bool parseNumber(const char* text, long* value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < 0) return false;
  *value = v;
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it. It runs only after the option's name has
    // matched, so i moves at most once per option. With no argument left it returns false, and the
    // chain falls through to the final else, which refuses the command line.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "--full") {
      o->full = true;
    } else if (arg == "--plugin" && value(&v)) {
      o->plugin = v;
    } else if (arg == "--mime" && value(&v)) {
      o->mime = v;
    } else if (arg == "--url" && value(&v)) {
      o->url = v;
    } else if (arg == "--ua" && value(&v)) {
      o->ua = v;
    } else if (arg == "--display" && value(&v)) {
      o->display = v;
    } else if (arg == "--screenshot" && value(&v)) {
      o->screenshot = v;
    } else if (arg == "--xrm" && value(&v)) {
      o->xrm.push_back(v);
    } else if (arg == "--attr" && value(&v)) {
      std::string a = v;
      std::size_t eq = a.find('=');
      // Splits at the first '=' only: "a=b=c" gives name "a" and value "b=c". Without one,
      // substr(0, npos) keeps the whole text as the name and the value is empty.
      o->attrs.emplace_back(a.substr(0, eq), eq == std::string::npos ? "" : a.substr(eq + 1));
    } else if (arg == "--size" && value(&v)) {
      if (std::sscanf(v, "%dx%d", &o->width, &o->height) != 2 || o->width <= 0 ||
          o->height <= 0)
        return false;
    } else if (arg == "--np-version" && value(&v)) {
      // Each part must fit a byte, because run narrows both to unsigned char.
      if (std::sscanf(v, "%d.%d", &o->npMajor, &o->npMinor) != 2 || o->npMajor < 0 ||
          o->npMajor > 255 || o->npMinor < 0 || o->npMinor > 255)
        return false;
    } else if (arg == "--screenshot-ms" && value(&v)) {
      if (!parseNumber(v, &o->screenshotMs)) return false;
    } else if (arg == "--print-to" && value(&v)) {
      o->printTo = v;
    } else if (arg == "--print-ms" && value(&v)) {
      if (!parseNumber(v, &o->printMs)) return false;
    } else if (arg == "--run-ms" && value(&v)) {
      if (!parseNumber(v, &o->runMs)) return false;
    } else {
      return false;
    }
  }
  // The plug-in path is the one option that must be given.
  return !o->plugin.empty();
}

void printNavigation(const tavohost::Navigation& n) {
  if (n.result != NPERR_NO_ERROR) return;  // refused: nothing was loaded
  // Tested before isScript, so an alert prints its text even when it also counts as a script.
  if (n.isAlert)
    std::printf("alert: %s\n", n.alert.c_str());
  else if (n.isScript)
    std::printf("script: %s\n", n.script.c_str());
  else
    std::printf("navigation: %s (target %s)\n", n.url.c_str(), n.target.c_str());
}

// Pumps until `ms` have passed (negative: until interrupted) or a signal came.
// The loop sleeps while there is nothing to do: a signal wakes it through the pipe.
void runFor(tavohost::Host& host, long ms) {
  constexpr auto kCheck = tavohost::Host::Check::AfterEvents;
  auto stopped = [] { return gStop != 0; };
  // With no limit, the wait is renewed in rounds of 3,600,000 ms until a signal sets gStop.
  if (ms < 0) {
    while (!gStop) host.pumpUntil(stopped, 3600 * 1000, kCheck);
  } else {
    host.pumpUntil(stopped, int(ms), kCheck);
  }
}

// Returns the exit status. Failures up to createInstance return 1 at once; later ones set status
// and go on, so the loop still runs.
int run(const Options& o) {
  tavohost::HostOptions hostOptions;
  // Points into o.display, which the caller keeps alive longer than host.
  hostOptions.displayName = o.display.empty() ? nullptr : o.display.c_str();
  hostOptions.width = o.width;
  hostOptions.height = o.height;
  hostOptions.npMajor = static_cast<unsigned char>(o.npMajor);
  hostOptions.npMinor = static_cast<unsigned char>(o.npMinor);
  if (!o.ua.empty()) hostOptions.userAgent = o.ua;
  tavohost::Host host(hostOptions);
  XtAppAddInput(host.appContext(), gSignalPipe[0], reinterpret_cast<XtPointer>(XtInputReadMask),
                signalArrived, nullptr);
  std::set<std::string> warned;
  host.events().navigation = printNavigation;
  host.events().status = [](const tavohost::StatusText& s) {
    std::printf("status: %s\n", s.text.c_str());
  };
  host.events().pending = [&](const std::string& entry) {
    // insert reports true only for a name not seen before, so each entry is warned about once.
    if (warned.insert(entry).second)
      std::fprintf(stderr, "tavohost: not available in this host yet: %s\n", entry.c_str());
  };
  // Set before openURL so that the first stream is reported too. Finished streams go to stdout,
  // broken ones to stderr.
  tavohost::streams(host).setFinishedHook([](const tavohost::StreamRecord& r) {
    if (r.reason == NPRES_DONE)
      std::printf("stream: %s: %llu bytes written\n", r.url.c_str(),
                  static_cast<unsigned long long>(r.bytesWritten));
    else
      std::fprintf(stderr, "tavohost: stream %s ended with reason %d%s%s\n", r.url.c_str(),
                   r.reason, r.error.empty() ? "" : ": ", r.error.c_str());
  });
  // Xt widgets read their resources when they are created, so these lines go in before the module
  // is loaded.
  for (const std::string& line : o.xrm) host.putResourceLine(line);

  std::string error;
  if (!host.load(o.plugin, &error)) {
    std::fprintf(stderr, "tavohost: cannot load %s: %s\n", o.plugin.c_str(), error.c_str());
    return 1;
  }
  int status = 0;
  NPError result = host.initialize();
  if (result != NPERR_NO_ERROR) {
    std::fprintf(stderr, "tavohost: NP_Initialize failed: %d\n", result);
    return 1;
  }
  tavohost::InstanceOptions instanceOptions;
  instanceOptions.mimeType = o.mime;
  instanceOptions.mode = o.full ? NP_FULL : NP_EMBED;
  instanceOptions.attributes = o.attrs;
  instanceOptions.width = o.width;
  instanceOptions.height = o.height;
  tavohost::Instance* instance = host.createInstance(instanceOptions);
  if (!instance) {
    std::fprintf(stderr, "tavohost: the module gave no NPP_New\n");
    return 1;
  }
  if (instance->newResult() != NPERR_NO_ERROR) {
    std::fprintf(stderr, "tavohost: NPP_New failed: %d\n", instance->newResult());
    // The assignment in this condition runs only when NPP_New succeeded and a URL was given.
    status = 1;
  } else if (!o.url.empty() && (result = host.openURL(*instance, o.url)) != NPERR_NO_ERROR) {
    std::fprintf(stderr, "tavohost: cannot open %s: %d\n", o.url.c_str(), result);
    status = 1;
  }

  // Holds the time still left. With --run-ms 3000 and both waits at 1000, the screenshot comes
  // after 1000 (2000 left), printing 1000 later (1000 left), and the last runFor uses up the rest.
  long runMs = o.runMs;
  if (!o.screenshot.empty()) {
    // The wait never exceeds the limit: --run-ms 500 with the default 1000 takes the screenshot at
    // 500 and leaves 0.
    long shotMs = runMs >= 0 ? std::min(o.screenshotMs, runMs) : o.screenshotMs;
    runFor(host, shotMs);
    if (!gStop && !host.screenshot(o.screenshot, &error)) {
      std::fprintf(stderr, "tavohost: screenshot failed: %s\n", error.c_str());
      status = 1;
    }
    // Without a limit this becomes 0, so the program ends after the screenshot instead of running
    // until interrupted.
    runMs = runMs >= 0 ? runMs - shotMs : 0;
  }
  if (!o.printTo.empty() && !gStop) {
    // Tests o.runMs, not runMs: after a screenshot without a limit runMs is 0, and using it would
    // cut the wait for printing to nothing.
    long printMs = o.runMs >= 0 ? std::min(o.printMs, runMs) : o.printMs;
    runFor(host, printMs);
    std::string report;
    if (!gStop && tavohost::printPageToFile(*instance, o.printTo, &report)) {
      std::printf("print: %s\n", report.c_str());
    } else if (!gStop) {
      std::fprintf(stderr, "tavohost: print failed: %s\n", report.c_str());
      status = 1;
    }
    runMs = o.runMs >= 0 ? runMs - printMs : 0;
  }
  // Still -1 when neither a limit, a screenshot nor printing was asked for; runFor then lasts
  // until a signal.
  if (!gStop) runFor(host, runMs);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Line buffering makes each message appear at once even when stdout is a pipe or file. It has to
  // be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The pipe must exist before the handlers are installed, since onSignal writes to it. O_NONBLOCK
  // keeps the handler and the draining loop from blocking; O_CLOEXEC closes both ends in programs
  // started by exec.
  if (pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("tavohost: pipe");
    return 1;
  }
  // The braces zero the flags, so SA_RESTART is off and a blocking system call can return early
  // with EINTR.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
