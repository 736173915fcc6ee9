// Stand-in browser host: loads a plug-in module, plays the browser side of the
// plug-in interface on a real X Toolkit application with Motif widgets, and
// records what the plug-in asks of the browser.
//
// One Host exists at a time in a process (the browser table's entries reach it
// through Host::current()). Everything runs on the thread that made the Host.
// The X headers define macros such as None, Bool and Status: include
// <gtest/gtest.h> before this header.
#pragma once

#include <X11/Intrinsic.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npfunctions.h"

namespace tavohost {

class Host;
class Instance;

// State that a part of the host attaches to the Host or to an Instance, made on
// first use and destroyed with its owner. The hooks are called on extensions
// of the Host only.
class Extension {
 public:
  virtual ~Extension() = default;
  // Before NPP_Destroy of an instance.
  virtual void instanceDestroying(Instance&) {}
  // Before NP_Shutdown when the host closes.
  virtual void hostClosing() {}
  // Before every NP_Shutdown the host calls (also from unload()).
  virtual void moduleShutdown() {}
};

class Extensions {
 public:
  // The extension of type T, constructed from args on first use.
  template <class T, class... Args>
  T& get(Args&&... args) {
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<T>(std::forward<Args>(args)...);
    return static_cast<T&>(*slot);
  }
  template <class T>
  T* find() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class F>
  void forEach(F f) {
    for (auto& entry : slots_) f(*entry.second);
  }
  void clear() { slots_.clear(); }

 private:
  std::unordered_map<std::type_index, std::unique_ptr<Extension>> slots_;
};

// A URL the plug-in had the browser load into a target (NPN_GetURL with a target).
struct Navigation {
  int instance = 0;  // Instance::id() of the caller, 0 when the instance was unknown
  std::string url;
  std::string target;
  bool isScript = false;  // a "javascript:" URL
  std::string script;     // its script, percent-decoded
  bool isAlert = false;   // the script is alert('text')
  std::string alert;      // that text
  NPError result = NPERR_NO_ERROR;  // what the host answered
};

// A status text (NPN_Status).
struct StatusText {
  int instance = 0;
  std::string text;
};

// An X protocol error that reached the host's error handler.
struct XErrorRecord {
  Display* display = nullptr;
  int errorCode = 0;
  int requestCode = 0;  // major opcode of the failed request
  unsigned long resource = 0;
};

// Observers called as records are made (the command-line program prints them).
struct HostEvents {
  std::function<void(const Navigation&)> navigation;
  std::function<void(const StatusText&)> status;
  // A browser entry that this host does not provide yet was called.
  std::function<void(const std::string& entry)> pending;
};

// Builds the record of an NPN_GetURL with a target; result is left at 0.
Navigation makeNavigation(int instance, const char* url, const char* target);
// Decodes %XX escapes; malformed escapes stay as they are.
std::string percentDecode(const std::string& text);
// The text of a script of the form alert('text') or alert("text"), with an
// optional trailing ';' and surrounding blanks; backslash escapes \\ \' \" \n.
bool parseAlert(const std::string& script, std::string* text);

struct HostOptions {
  const char* displayName = nullptr;  // null: $DISPLAY
  std::string appName = "tavohost";
  std::string appClass = "TavoHost";
  int width = 800;  // the main window's page area
  int height = 600;
  std::string userAgent = "Mozilla/5.0 (X11; Linux x86_64) tavohost/1.0";
  unsigned char npMajor = NP_VERSION_MAJOR;  // browser table version
  unsigned char npMinor = NP_VERSION_MINOR;
};

struct InstanceOptions {
  std::string mimeType = "application/pdf";
  uint16 mode = NP_EMBED;
  std::vector<std::pair<std::string, std::string>> attributes;  // argn/argv, in order
  bool hasSavedData = false;
  std::vector<unsigned char> savedData;  // copied into NPN_MemAlloc memory for NPP_New
  // The plug-in area in its page: position and size in embedded mode; a
  // full-page instance fills the page.
  int x = 0;
  int y = 0;
  int width = 400;
  int height = 300;
  Widget page = nullptr;   // page container (Host::page() or Host::addTopLevel()); null: main page
  bool setWindow = true;   // call NPP_SetWindow after NPP_New succeeded
};

// One plug-in instance and its plug-in area, an XmDrawingArea widget.
class Instance {
 public:
  Instance(Host& host, int id, const InstanceOptions& options);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Host& host() const { return host_; }
  int id() const { return id_; }
  NPP npp() { return &npp_; }
  const InstanceOptions& options() const { return options_; }
  NPError newResult() const { return newResult_; }

  // The current plug-in area widget; null after it was destroyed, or while the
  // instance is shown in a plain window.
  Widget widget() const { return widget_; }
  // The X window of the area (widget or plain window); None when there is none.
  Window xwindow() const;
  // The records handed to the last NPP_SetWindow (the plug-in may have written them).
  const NPWindow& npWindow() const { return window_; }
  const NPSetWindowCallbackStruct& wsInfo() const { return wsInfo_; }
  int setWindowCalls() const { return setWindowCalls_; }
  // The saved-data record given to NPP_New, as the plug-in left it; null when none.
  NPSavedData* savedData() { return options_.hasSavedData ? &saved_ : nullptr; }

  // NPP_SetWindow with the area as it is now. NPERR_INVALID_PARAM without an area.
  NPError setWindow();
  // Resizes the area, then NPP_SetWindow.
  NPError resize(int width, int height);
  // Destroys the area (widget or plain window); a widget's destroy callbacks
  // run, the plug-in's among them. No NPP_SetWindow.
  void destroyWidget();
  // Shows the instance in a new area at (x, y) of `page` with the current size:
  // NPP_SetWindow with its window, then the former area (if any) is destroyed.
  NPError showIn(Widget page, int x, int y);
  // As showIn, but the new area is a plain X window inside the page's window,
  // one that no widget owns.
  NPError showInPlainWindow(Widget page, int x, int y);

  Extensions& extensions() { return extensions_; }

 private:
  friend class Host;
  Widget makeArea(Widget page, int x, int y, int width, int height);
  void currentSize(Dimension* width, Dimension* height) const;
  void forgetArea();
  void destroyPlain();
  static void areaDestroyed(Widget, XtPointer self, XtPointer);

  Host& host_;
  int id_;
  InstanceOptions options_;
  NPP_t npp_{};
  std::string mime_;
  std::vector<std::string> names_, values_;
  std::vector<char*> argn_, argv_;
  NPSavedData saved_{};
  NPError newResult_ = NPERR_GENERIC_ERROR;
  Widget widget_ = nullptr;
  Window plain_ = None;
  int plainX_ = 0, plainY_ = 0;
  NPWindow window_{};
  NPSetWindowCallbackStruct wsInfo_{};
  int setWindowCalls_ = 0;
  Extensions extensions_;
};

// The entry points of a loaded module.
struct PluginModule {
  void* handle = nullptr;
  NP_InitializeFunc initialize = nullptr;
  NP_GetValueFunc getValue = nullptr;  // may be null: the module need not export it
  NP_GetMIMEDescriptionFunc getMIMEDescription = nullptr;
  NP_ShutdownFunc shutdown = nullptr;
};

class Host {
 public:
  explicit Host(const HostOptions& options = HostOptions());
  // Destroys the instances, calls NP_Shutdown when initialized, destroys the
  // widgets and the application context. The module stays mapped (as in a
  // browser that keeps it until exit) unless unload() was called.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* current();

  Display* display() const { return display_; }
  XtAppContext appContext() const { return app_; }
  Widget shell() const { return shell_; }  // the main top-level shell
  Widget page() const { return page_; }    // its page container
  // Another realized top-level shell with a page container of the given size;
  // returns the container.
  Widget addTopLevel(const char* name, int width, int height);
  // Moves a top-level shell to (x, y) on the root window and sends it the
  // synthetic ConfigureNotify that a window manager sends after a move.
  void moveShell(Widget shell, int x, int y);

  // X resources of this process's display database (nothing on the server).
  void putResource(const std::string& specifier, const std::string& value);
  void putResourceLine(const std::string& line);  // "specifier: value"

  // Module: dlopen by path and look up the entry points.
  bool load(const std::string& path, std::string* error = nullptr);
  bool loaded() const { return module_.handle != nullptr; }
  const PluginModule& module() const { return module_; }
  void* symbol(const char* name) const;
  // Destroys the instances, shuts the module down if needed and dlcloses it.
  void unload();

  // The browser table handed to NP_Initialize (every entry filled) and the
  // plug-in table the module fills; both may be edited before initialize().
  NPNetscapeFuncs& browserFuncs() { return browserFuncs_; }
  NPPluginFuncs& pluginFuncs() { return pluginFuncs_; }
  void setBrowserVersion(unsigned char major, unsigned char minor);
  void setUserAgent(const std::string& agent) { userAgent_ = agent; }
  const std::string& userAgent() const { return userAgent_; }
  // NP_Initialize(&browserFuncs(), &pluginFuncs()). NPERR_INVALID_PLUGIN_ERROR without a module.
  NPError initialize();
  bool initialized() const { return initialized_; }
  // NP_Shutdown (also after a failed initialize); NPERR_INVALID_PLUGIN_ERROR without a module.
  NPError shutdown();

  // NPP_New with the options; the instance is kept also when NPP_New failed
  // (newResult()), and destroying it calls NPP_Destroy. Null when the plug-in
  // table has no newp entry.
  Instance* createInstance(const InstanceOptions& options = InstanceOptions());
  // NPP_Destroy, then the area goes; the Instance is deleted. Its result, or
  // NPERR_INVALID_INSTANCE_ERROR for an instance this host does not hold.
  NPError destroyInstance(Instance* instance);
  Instance* instanceFor(NPP npp) const;
  Instance* instanceById(int id) const;
  const std::vector<std::unique_ptr<Instance>>& instances() const { return instances_; }

  // Records, in the order made.
  const std::vector<Navigation>& navigations() const { return navigations_; }
  const std::vector<StatusText>& statuses() const { return statuses_; }
  const std::vector<std::string>& pendingCalls() const { return pendingCalls_; }
  HostEvents& events() { return events_; }
  void recordNavigation(const Navigation& navigation);
  void recordStatus(const StatusText& status);
  void notePending(const char* entry);

  // X protocol errors that reached the host's error handler.
  int xErrorCount() const { return xErrors_; }
  int lastXErrorCode() const { return lastXError_; }
  // Those errors, in the order they came.
  const std::vector<XErrorRecord>& xErrors() const { return xErrorRecords_; }

  // When pumpUntil looks at done(): after everything the loop handles, and
  // also every 10 ms (for conditions outside the loop: files, other
  // processes); or only after what the loop handles (conditions that the
  // loop's own callbacks change), so that a loop with nothing to do sleeps.
  enum class Check { Ticks, AfterEvents };
  // Runs the X Toolkit loop until done() holds or timeoutMs have passed;
  // answers done() at the end (true when done is empty).
  bool pumpUntil(const std::function<bool()>& done, int timeoutMs, Check check = Check::Ticks);
  // Runs the loop for ms, waking only for what it has to handle.
  void pump(int ms) { pumpUntil(nullptr, ms, Check::AfterEvents); }
  // XSync, then handles what is pending without waiting.
  void sync();

  // Writes the main shell's window, as far as it is on the screen, to a PNG file.
  bool screenshot(const std::string& path, std::string* error = nullptr);

  // Opens a URL as the instance's document stream.
  NPError openURL(Instance& instance, const std::string& url);

  Extensions& extensions() { return extensions_; }

 private:
  static int xErrorHandler(Display*, XErrorEvent*);

  std::string appClass_;
  XtAppContext app_ = nullptr;
  Display* display_ = nullptr;
  Widget shell_ = nullptr;
  Widget page_ = nullptr;
  std::vector<Widget> topLevels_;
  int (*previousXHandler_)(Display*, XErrorEvent*) = nullptr;
  int xErrors_ = 0;
  int lastXError_ = 0;
  std::vector<XErrorRecord> xErrorRecords_;

  PluginModule module_;
  NPNetscapeFuncs browserFuncs_{};
  NPPluginFuncs pluginFuncs_{};
  std::string userAgent_;
  bool initialized_ = false;

  std::vector<std::unique_ptr<Instance>> instances_;
  int nextInstanceId_ = 1;
  std::vector<Navigation> navigations_;
  std::vector<StatusText> statuses_;
  std::vector<std::string> pendingCalls_;
  HostEvents events_;
  Extensions extensions_;
};

// NPN_MemAlloc/NPN_MemFree bookkeeping, process wide: blocks still allocated,
// and frees of pointers that did not come from NPN_MemAlloc (those are not freed).
std::size_t liveBlocks();
std::size_t badFrees();

}  // namespace tavohost
