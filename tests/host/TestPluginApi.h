// What the test plug-in module records; the tests reach it through the
// module's exported testplugin_state().
#pragma once

#include <X11/Intrinsic.h>

#include <memory>
#include <string>
#include <vector>

#include "npfunctions.h"

struct TpInstance {
  NPP npp = nullptr;
  std::string mime;
  uint16 mode = 0;
  std::vector<std::string> argn, argv;
  int savedLen = -1;  // -1: no saved data
  std::string savedBytes;
  std::string userAgent;

  int setWindowCalls = 0;
  NPWindow window{};  // as the last NPP_SetWindow gave it
  NPSetWindowCallbackStruct wsInfo{};
  Display* npnDisplay = nullptr;  // NPN_GetValue answers during NPP_SetWindow
  XtAppContext npnAppContext = nullptr;

  Widget widget = nullptr;  // the widget of the window, while the plug-in listens on it
  Widget shell = nullptr;
  int destroyCallbacks = 0;
  int syntheticConfigures = 0;
  int eventX = 0, eventY = 0;            // of the last synthetic ConfigureNotify
  Position areaRootX = 0, areaRootY = 0;  // the area's origin on the root, then
  bool destroyed = false;
};

struct TpState {
  int initializeCalls = 0;
  int shutdownCalls = 0;
  NPNetscapeFuncs browser{};  // the table as NP_Initialize received it
  std::vector<std::unique_ptr<TpInstance>> instances;  // kept after NPP_Destroy
};

extern "C" TpState* testplugin_state();
using TestPluginStateFunc = TpState* (*)();
