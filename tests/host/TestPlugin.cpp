// A small plug-in module for the host tests: records the calls it gets and
// calls back into the browser as its embed attributes ask:
//   status=TEXT   NPN_Status(TEXT)
//   alert=TEXT    NPN_GetURL("javascript:alert('TEXT')", "_current")
//   goto=URL      NPN_GetURL(URL, "_blank")
//   freesaved     frees the saved data with NPN_MemFree, as a plug-in that uses it
//   fail          NPP_New answers NPERR_GENERIC_ERROR
// Its stream entries (TestPluginStreams.cpp) record what they are given.
#include <X11/StringDefs.h>

#include <cstring>

#include "TestPluginApi.h"
#include "TestPluginStreams.h"

namespace {

// Records the calls a host makes and answers embed attributes with calls back into the browser.
// tpNew creates a record and stores it behind pdata, and the later instance entries find it there.
// tpSetWindow looks up the widget of the window it is given and listens on it and its shell. Moves
// of the shell and destruction of the widget then reach the record through Xt callbacks. A record
// stays in gState after tpDestroy, so tests can still read it.
TpState gState;
NPNetscapeFuncs gBrowser;

TpInstance* instanceOf(NPP npp) {
  return npp && npp->pdata ? *static_cast<TpInstance**>(npp->pdata) : nullptr;
}

void onShellEvent(Widget, XtPointer data, XEvent* event, Boolean*) {
  auto* inst = static_cast<TpInstance*>(data);
  // Only events made with XSendEvent count, which is how window managers report a move in root
  // coordinates. An ordinary ConfigureNotify gives a position relative to the parent, which may be
  // a window manager's frame.
  if (event->type != ConfigureNotify || !event->xconfigure.send_event || !inst->widget) return;
  ++inst->syntheticConfigures;
  inst->eventX = event->xconfigure.x;
  inst->eventY = event->xconfigure.y;
  XtTranslateCoords(inst->widget, 0, 0, &inst->areaRootX, &inst->areaRootY);
}

// A null widget means nothing is being listened to. Removal needs the same mask, function and data
// as the XtAddEventHandler call in listenOn().
void stopListening(TpInstance* inst) {
  if (!inst->widget) return;
  XtRemoveEventHandler(inst->shell, StructureNotifyMask, False, onShellEvent, inst);
  inst->widget = inst->shell = nullptr;
}

void onDestroy(Widget w, XtPointer data, XtPointer) {
  auto* inst = static_cast<TpInstance*>(data);
  ++inst->destroyCallbacks;
  XtRemoveCallback(w, XtNdestroyCallback, onDestroy, inst);
  // The shell can outlive the area, so the handler must come off it. This also sets the widget to
  // null, which keeps a later listenOn() away from the destroyed one.
  stopListening(inst);
}

// Moves the listening to another widget, or just ends it when the widget is null. At most one
// widget is listened on at a time.
void listenOn(TpInstance* inst, Widget widget) {
  if (inst->widget) {
    // This must precede stopListening(), which clears inst->widget.
    XtRemoveCallback(inst->widget, XtNdestroyCallback, onDestroy, inst);
    stopListening(inst);
  }
  if (!widget) return;
  Widget shell = widget;
  while (shell && !XtIsShell(shell)) shell = XtParent(shell);
  inst->widget = widget;
  inst->shell = shell;
  XtAddEventHandler(shell, StructureNotifyMask, False, onShellEvent, inst);
  XtAddCallback(widget, XtNdestroyCallback, onDestroy, inst);
}

NPError tpNew(NPMIMEType type, NPP npp, uint16 mode, int16 argc, char* argn[], char* argv[],
              NPSavedData* saved) {
  gState.instances.push_back(std::make_unique<TpInstance>());
  TpInstance* inst = gState.instances.back().get();
  inst->npp = npp;
  inst->mime = type ? type : "";
  inst->mode = mode;
  auto* slot = static_cast<TpInstance**>(gBrowser.memalloc(sizeof(TpInstance*)));
  *slot = inst;
  // Set before the first call back into the browser, so an entry called in the meantime would find
  // its record.
  npp->pdata = slot;
  inst->userAgent = gBrowser.uagent(npp);
  if (saved) {
    inst->savedLen = saved->len;
    // Copied by length, so zero bytes survive and the text remains after freesaved releases the
    // buffer.
    if (saved->buf) inst->savedBytes.assign(static_cast<char*>(saved->buf), saved->len);
  }
  bool fail = false;
  for (int i = 0; i < argc; ++i) {
    std::string name = argn[i], value = argv[i];
    inst->argn.push_back(name);
    inst->argv.push_back(value);
    if (name == "status") gBrowser.status(npp, value.c_str());
    if (name == "alert")
      gBrowser.geturl(npp, ("javascript:alert('" + value + "')").c_str(), "_current");
    if (name == "goto") gBrowser.geturl(npp, value.c_str(), "_blank");
    // Only noted here, so the remaining attributes are still recorded and acted on before the
    // error is returned.
    if (name == "fail") fail = true;
    if (name == "freesaved" && saved && saved->buf) {
      gBrowser.memfree(saved->buf);
      // With the pointer and length cleared, the browser sees that the buffer is gone and does not
      // free it again.
      saved->buf = nullptr;
      saved->len = 0;
    }
  }
  return fail ? NPERR_GENERIC_ERROR : NPERR_NO_ERROR;
}

NPError tpDestroy(NPP npp, NPSavedData**) {
  TpInstance* inst = instanceOf(npp);
  if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
  // Both Xt registrations carry the record's address and must end with the instance, or later
  // events would still change the record.
  listenOn(inst, nullptr);
  inst->destroyed = true;
  gBrowser.memfree(npp->pdata);
  npp->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError tpSetWindow(NPP npp, NPWindow* window) {
  TpInstance* inst = instanceOf(npp);
  if (!inst || !window) return NPERR_INVALID_INSTANCE_ERROR;
  ++inst->setWindowCalls;
  inst->window = *window;
  auto* ws = static_cast<NPSetWindowCallbackStruct*>(window->ws_info);
  // The struct is copied, so the record does not depend on the caller's ws_info staying around.
  if (ws) inst->wsInfo = *ws;
  gBrowser.getvalue(npp, NPNVxDisplay, &inst->npnDisplay);
  gBrowser.getvalue(npp, NPNVxtAppContext, &inst->npnAppContext);
  if (ws && ws->display) {
    // A window made without Xt gives null here, and listenOn() then only drops the former widget.
    Widget widget = XtWindowToWidget(ws->display, reinterpret_cast<Window>(window->window));
    // A resize usually brings the same widget again, and its registrations are left alone.
    if (widget != inst->widget) listenOn(inst, widget);
  }
  return NPERR_NO_ERROR;
}

NPError tpGetValue(NPP, NPPVariable variable, void* value) {
  if (variable != NPPVpluginNameString) return NPERR_GENERIC_ERROR;
  *static_cast<const char**>(value) = "Host Test Plug-in";
  return NPERR_NO_ERROR;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) TpState* testplugin_state() { return &gState; }

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser,
                                                             NPPluginFuncs* funcs) {
  ++gState.initializeCalls;
  gState.browser = *browser;
  gBrowser = *browser;
  funcs->size = sizeof(NPPluginFuncs);
  funcs->version = 14;
  funcs->newp = tpNew;
  funcs->destroy = tpDestroy;
  funcs->setwindow = tpSetWindow;
  funcs->getvalue = tpGetValue;
  // Adds the stream entries to the same table that the lines above fill in.
  tpFillStreamEntries(funcs);
  return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable,
                                                           void* value) {
  return tpGetValue(nullptr, variable, value);
}

__attribute__((visibility("default"))) char* NP_GetMIMEDescription() {
  return const_cast<char*>("application/x-tavohost-test:tht:Host test");
}

__attribute__((visibility("default"))) NPError NP_Shutdown() {
  ++gState.shutdownCalls;
  return NPERR_NO_ERROR;
}

}  // extern "C"
