// The host: X Toolkit application, module loading, instances, records and the
// event loop.
#include <Xm/DrawingA.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "HostInternal.h"

namespace tavohost {
namespace {

// Set only once the display is open, so a constructor that throws leaves it null and another Host
// can be made. The destructor clears it last, so errors during teardown are still counted.
Host* gCurrent = nullptr;

// The page container of a top-level shell: children are placed where asked.
Widget makePage(Widget shell, int width, int height) {
  Arg args[8];
  int n = 0;
  // X does not allow windows of zero width or height, so both are raised to at least 1.
  XtSetArg(args[n], XmNwidth, std::max(width, 1)); ++n;
  XtSetArg(args[n], XmNheight, std::max(height, 1)); ++n;
  XtSetArg(args[n], XmNborderWidth, 0); ++n;
  XtSetArg(args[n], XmNmarginWidth, 0); ++n;
  XtSetArg(args[n], XmNmarginHeight, 0); ++n;
  // Without this the drawing area could resize itself to fit its children. The zero margins let a
  // child sit at (0, 0).
  XtSetArg(args[n], XmNresizePolicy, XmRESIZE_NONE); ++n;
  Widget page = XmCreateDrawingArea(shell, const_cast<char*>("page"), args, n);
  XtManageChild(page);
  return page;
}

// Xt drops a timer once it has called it. The flag tells pumpUntil that its timer id is no longer
// valid.
void wake(XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; }

}  // namespace

Host::Host(const HostOptions& options)
    : appClass_(options.appClass), userAgent_(options.userAgent) {
  if (gCurrent) throw std::logic_error("tavohost: one Host at a time");
  keepFreedMemory();
  XtToolkitInitialize();
  app_ = XtCreateApplicationContext();
  int argc = 0;
  char* argv[] = {nullptr};
  // A server that many clients reach at once may refuse for a moment:
  // a few seconds of retries before giving up. Xlib makes the attempts: a
  // refused XtOpenDisplay keeps a copy of the display name for good.
  for (int attempt = 0; attempt <= 50 && !display_; ++attempt) {
    if (attempt) usleep(100 * 1000);
    display_ = XOpenDisplay(options.displayName);
  }
  if (!display_) {
    XtDestroyApplicationContext(app_);
    throw std::runtime_error("tavohost: cannot open the X display");
  }
  XtDisplayInitialize(app_, display_, options.appName.c_str(), options.appClass.c_str(), nullptr,
                      0, &argc, argv);
  gCurrent = this;
  previousXHandler_ = XSetErrorHandler(xErrorHandler);
  shell_ = XtVaAppCreateShell(options.appName.c_str(), options.appClass.c_str(),
                              applicationShellWidgetClass, display_, XtNborderWidth,
                              XtArgVal(0), nullptr);
  page_ = makePage(shell_, options.width, options.height);
  XtRealizeWidget(shell_);
  fillBrowserFuncs(browserFuncs_, options.npMajor, options.npMinor);
  pluginFuncs_.size = sizeof(NPPluginFuncs);
  sync();
}

// Instances go first, while the module, the extensions and the widgets still work. Extensions hear
// of the closing before NP_Shutdown and are deleted after it.
Host::~Host() {
  while (!instances_.empty()) destroyInstance(instances_.back().get());
  extensions_.forEach([](Extension& e) { e.hostClosing(); });
  if (initialized_) shutdown();
  extensions_.clear();
  for (Widget w : topLevels_) XtDestroyWidget(w);
  XtDestroyWidget(shell_);
  // Brings in errors from the destroy requests while the host's handler is still installed.
  XSync(display_, False);
  XtDestroyApplicationContext(app_);  // closes the display
  XSetErrorHandler(previousXHandler_);
  gCurrent = nullptr;
}

Host* Host::current() { return gCurrent; }

int Host::xErrorHandler(Display* display, XErrorEvent* error) {
  if (gCurrent) {
    ++gCurrent->xErrors_;
    gCurrent->lastXError_ = error->error_code;
    gCurrent->xErrorRecords_.push_back(
        {display, error->error_code, error->request_code, error->resourceid});
  }
  return 0;
}

Widget Host::addTopLevel(const char* name, int width, int height) {
  Widget shell = XtVaAppCreateShell(name, appClass_.c_str(), topLevelShellWidgetClass, display_,
                                    XtNborderWidth, XtArgVal(0), nullptr);
  Widget page = makePage(shell, width, height);
  XtRealizeWidget(shell);
  topLevels_.push_back(shell);
  sync();
  return page;
}

void Host::moveShell(Widget shell, int x, int y) {
  Window window = XtWindow(shell);
  XMoveWindow(display_, window, x, y);
  XEvent event{};
  XConfigureEvent& c = event.xconfigure;
  c.type = ConfigureNotify;
  c.send_event = True;
  c.display = display_;
  c.event = window;
  c.window = window;
  c.x = x;
  c.y = y;
  Dimension width = 0, height = 0, border = 0;
  // XtVaGetValues writes through these pointers, so the variables must be exactly of type
  // Dimension. The move leaves the size as it was.
  XtVaGetValues(shell, XtNwidth, &width, XtNheight, &height, XtNborderWidth, &border, nullptr);
  c.width = width;
  c.height = height;
  c.border_width = border;
  c.above = None;
  c.override_redirect = False;
  XSendEvent(display_, window, False, StructureNotifyMask, &event);
  XFlush(display_);
}

void Host::putResource(const std::string& specifier, const std::string& value) {
  // Xrm takes the address of the handle because it creates a database when that is null. Here one
  // exists and is changed in place, for widgets created afterwards.
  XrmDatabase db = XtScreenDatabase(XtScreen(shell_));
  XrmPutStringResource(&db, specifier.c_str(), value.c_str());
}

void Host::putResourceLine(const std::string& line) {
  XrmDatabase db = XtScreenDatabase(XtScreen(shell_));
  XrmPutLineResource(&db, line.c_str());
}

bool Host::load(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (loaded()) return fail("a module is loaded already");
  // RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_LOCAL keeps
  // the module's symbols out of the lookup for libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(why ? why : "dlopen failed");
  }
  PluginModule m;
  m.handle = handle;
  m.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(handle, "NP_Initialize"));
  m.getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(handle, "NP_GetValue"));
  m.getMIMEDescription =
      reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(handle, "NP_GetMIMEDescription"));
  m.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(handle, "NP_Shutdown"));
  // Names the first missing entry point only. NP_GetValue is not tested, as it may be absent.
  const char* missing = !m.initialize           ? "NP_Initialize"
                        : !m.shutdown           ? "NP_Shutdown"
                        : !m.getMIMEDescription ? "NP_GetMIMEDescription"
                                                : nullptr;
  if (missing) {
    dlclose(handle);
    return fail(path + ": no entry point " + missing);
  }
  // Stored only after the checks, so a failed load leaves loaded() false and another can be tried.
  module_ = m;
  return true;
}

void* Host::symbol(const char* name) const {
  // With glibc a null handle would search the whole process, hence the test.
  return module_.handle ? dlsym(module_.handle, name) : nullptr;
}

void Host::unload() {
  if (!loaded()) return;
  while (!instances_.empty()) destroyInstance(instances_.back().get());
  if (initialized_) shutdown();
  dlclose(module_.handle);
  // The old entry pointers lead into unmapped code after dlclose, so both tables are emptied.
  // createInstance then answers null until another module fills newp.
  module_ = PluginModule();
  pluginFuncs_ = NPPluginFuncs{};
  pluginFuncs_.size = sizeof(NPPluginFuncs);
}

void Host::setBrowserVersion(unsigned char major, unsigned char minor) {
  // Major goes in the high byte: 1 and 2 give 0x0102, which is 258.
  browserFuncs_.version = static_cast<uint16>(major << 8 | minor);
}

NPError Host::initialize() {
  if (!loaded()) return NPERR_INVALID_PLUGIN_ERROR;
  NPError result = module_.initialize(&browserFuncs_, &pluginFuncs_);
  if (result == NPERR_NO_ERROR) initialized_ = true;
  return result;
}

NPError Host::shutdown() {
  if (!loaded()) return NPERR_INVALID_PLUGIN_ERROR;
  // Cleared before the call and whatever it returns, so unload() and the destructor do not shut
  // the module down a second time.
  initialized_ = false;
  extensions_.forEach([](Extension& e) { e.moduleShutdown(); });
  return module_.shutdown();
}

Instance* Host::createInstance(const InstanceOptions& options) {
  if (!pluginFuncs_.newp) return nullptr;
  // The list holds pointers, so an Instance and the npp_ inside it keep their address as the list
  // grows. Ids start at 1, leaving 0 for an unknown instance.
  instances_.push_back(std::make_unique<Instance>(*this, nextInstanceId_++, options));
  Instance& inst = *instances_.back();
  // The record is listed first: the plug-in may call back into the host from NPP_New.
  inst.newResult_ = pluginFuncs_.newp(
      &inst.mime_[0], &inst.npp_, options.mode, static_cast<int16>(inst.names_.size()),
      inst.argn_.data(), inst.argv_.data(), inst.savedData());
  if (inst.newResult_ == NPERR_NO_ERROR && options.setWindow) inst.setWindow();
  return &inst;
}

NPError Host::destroyInstance(Instance* instance) {
  auto it = std::find_if(instances_.begin(), instances_.end(),
                         [&](const std::unique_ptr<Instance>& p) { return p.get() == instance; });
  // The argument has only been compared so far, so null or another host's instance is answered
  // without being read.
  if (it == instances_.end()) return NPERR_INVALID_INSTANCE_ERROR;
  extensions_.forEach([&](Extension& e) { e.instanceDestroying(*instance); });
  NPSavedData* save = nullptr;
  NPError result = pluginFuncs_.destroy ? pluginFuncs_.destroy(&instance->npp_, &save)
                                        : NPERR_INVALID_PLUGIN_ERROR;
  if (save) {  // the host does not revisit pages: the data is dropped
    // The buffer goes first, because its pointer is read from the record freed next.
    memFree(save->buf);
    memFree(save);
  }
  instance->destroyWidget();
  // Found again: the plug-in may have changed the list from inside NPP_Destroy.
  it = std::find_if(instances_.begin(), instances_.end(),
                    [&](const std::unique_ptr<Instance>& p) { return p.get() == instance; });
  if (it != instances_.end()) instances_.erase(it);
  return result;
}

Instance* Host::instanceFor(NPP npp) const {
  if (!npp) return nullptr;
  for (auto& inst : instances_)
    if (&inst->npp_ == npp) return inst.get();
  return nullptr;
}

Instance* Host::instanceById(int id) const {
  for (auto& inst : instances_)
    if (inst->id() == id) return inst.get();
  return nullptr;
}

void Host::recordNavigation(const Navigation& navigation) {
  navigations_.push_back(navigation);
  if (events_.navigation) events_.navigation(navigation);
}

void Host::recordStatus(const StatusText& status) {
  statuses_.push_back(status);
  if (events_.status) events_.status(status);
}

void Host::notePending(const char* entry) {
  pendingCalls_.emplace_back(entry);
  if (events_.pending) events_.pending(entry);
}

bool Host::pumpUntil(const std::function<bool()>& done, int timeoutMs, Check check) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout counts as 0: done() is asked, but no event is handled.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  constexpr long kTickMs = 10;  // how often done() is looked at while nothing happens
  const bool ticks = check == Check::Ticks && done;
  bool readyFirst = false;
  bool fired = false;
  XtIntervalId timer = 0;  // the deadline, or the next tick
  bool met = false;
  for (;;) {
    if (done && (met = done())) break;
    // Rounds down, so 0.6 ms left counts as 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // With ticks the timer is set anew each turn: 250 ms left gives a wait of 10, 4 ms left gives
    // 4. Otherwise one timer runs to the deadline and is replaced only if it fired.
    if (fired || !timer || ticks) {
      if (timer && !fired) XtRemoveTimeOut(timer);
      fired = false;
      long wait = ticks ? std::min<long>(left.count(), kTickMs) : left.count();
      timer = XtAppAddTimeOut(app_, static_cast<unsigned long>(wait), wake, &fired);
    }
    // Xt runs a due timer before ready inputs and X events, and the streams'
    // and curl's timers rearm at zero while data flows: every other turn
    // serves what is ready first, so sockets and the display are not shut out.
    XtInputMask mask = XtIMAll;
    readyFirst = !readyFirst;
    if (readyFirst) {
      XtInputMask ready = XtAppPending(app_) & (XtIMXEvent | XtIMAlternateInput);
      // With nothing ready the mask stays XtIMAll, so the call below sleeps until an event or the
      // timer.
      if (ready) mask = ready;
    }
    XtAppProcessEvent(app_, mask);
  }
  // The timer points at the local flag, so it must not outlive this call.
  if (timer && !fired) XtRemoveTimeOut(timer);
  return met || (done ? done() : true);
}

void Host::sync() {
  XSync(display_, False);
  // XtAppPending is asked first, so no turn blocks. The limit ends the loop even when timers keep
  // rearming at zero.
  for (int i = 0; i < 10000 && XtAppPending(app_); ++i) XtAppProcessEvent(app_, XtIMAll);
}

NPError Host::openURL(Instance& instance, const std::string& url) {
  return streamOpenDocument(instance, url);
}

}  // namespace tavohost
