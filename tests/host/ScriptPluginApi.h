// What the scripting and printing test module records; the tests reach it
// through the module's exported scriptplugin_state().
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "npfunctions.h"

// One NPP_Print as the module received it.
struct SpPrint {
  bool nullRecord = false;
  uint16 mode = 0;
  NPBool printOne = 0;        // full page
  NPBool printedBefore = 0;   // full page: pluginPrinted as it came
  NPWindow window{};          // embedded
  int32 platformType = 0;     // embedded: NPPrintCallbackStruct.type, 0 without one
  FILE* fp = nullptr;
  long position = -2;         // ftell(fp) at the call
  bool fpIsPipe = false;
};

struct SpInstance {
  NPP npp = nullptr;
  // Embed attributes: "noscript" (no scriptable object), "printed" (a full-page
  // print sets pluginPrinted), "printtext=TEXT" (written into an embedded
  // print's FILE).
  bool noScript = false;
  bool setsPrinted = false;
  std::string printText;
  NPObject* handler = nullptr;  // messageHandler, with one reference of the module's
  std::vector<SpPrint> prints;
  bool destroyed = false;
};

struct SpState {
  NPNetscapeFuncs browser{};
  int allocations = 0;  // scriptable objects made through the class's allocate
  int deallocations = 0;
  int invalidations = 0;
  int invokeCalls = 0;  // calls that reached the class's invoke
  // Each postMessage: its array's elements as read through the browser: a
  // string as it is, "#fail" for a failed read, "#type N" for another type.
  std::vector<std::vector<std::string>> posted;
  std::vector<std::unique_ptr<SpInstance>> instances;
};

extern "C" SpState* scriptplugin_state();
using ScriptPluginStateFunc = SpState* (*)();
