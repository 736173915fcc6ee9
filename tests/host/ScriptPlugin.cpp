// A small plug-in module for the host's scripting and printing tests: a
// scriptable object with postMessage (reading its array through the browser),
// echo, and a messageHandler property; NPP_Print recorded.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ScriptPluginApi.h"

namespace {

// Offers the browser a scriptable object and a print entry, and records what arrives in one state
// that tests reach through scriptplugin_state(). NP_Initialize must come first, since it fills the
// browser table that nearly all other entries use. spNew then ties a record to the NPP, and
// spGetValue makes an object of gClass that remembers this NPP. The object's methods go back
// through it to the record, and refuse once spDestroy has cleared pdata.
SpState gState;
// A copy separate from gState.browser, so resetting the state with SpState() does not take the
// table away from the module.
NPNetscapeFuncs gBrowser;

// The NPObject base lets the browser handle it as a plain NPObject, while the methods here cast it
// back. That cast holds only for objects made through gClass.
struct SpObject : NPObject {
  NPP npp;
};

// pdata points to a small block that holds the record's address, hence the two steps. Null comes
// back for a null NPP and after spDestroy.
SpInstance* instanceOf(NPP npp) {
  return npp && npp->pdata ? *static_cast<SpInstance**>(npp->pdata) : nullptr;
}

SpInstance* instanceOf(NPObject* object) { return instanceOf(static_cast<SpObject*>(object)->npp); }

// The browser hands over a string that the caller must free with its memfree. An integer
// identifier has no string and gives an empty name, which matches none of the names tested here.
std::string nameOf(NPIdentifier id) {
  NPUTF8* name = gBrowser.utf8fromidentifier(id);
  std::string text = name ? name : "";
  gBrowser.memfree(name);
  return text;
}

NPObject* spAllocate(NPP, NPClass*) {
  ++gState.allocations;
  // The browser's createobject fills in the class and the reference count. The zeroed memory keeps
  // npp null until spGetValue sets it.
  auto* object = static_cast<SpObject*>(std::calloc(1, sizeof(SpObject)));
  return object;
}

void spDeallocate(NPObject* object) {
  ++gState.deallocations;
  std::free(object);
}

void spInvalidate(NPObject*) { ++gState.invalidations; }

bool spHasMethod(NPObject*, NPIdentifier id) {
  std::string name = nameOf(id);
  return name == "postMessage" || name == "echo";
}

// Reads the array as the browser presents it: length, then each index.
bool postMessage(NPObject* object, const NPVariant& array) {
  NPP npp = static_cast<SpObject*>(object)->npp;
  if (array.type != NPVariantType_Object) return false;
  NPObject* items = array.value.objectValue;
  NPVariant length;
  if (!gBrowser.getproperty(npp, items, gBrowser.getstringidentifier("length"), &length))
    return false;
  std::vector<std::string> read;
  // A length that is not an int32 counts as 0: an empty list is then recorded and the call still
  // succeeds.
  int32 count = length.type == NPVariantType_Int32 ? length.value.intValue : 0;
  gBrowser.releasevariantvalue(&length);
  for (int32 i = 0; i < count; ++i) {
    NPVariant item;
    // Elements are asked for by string identifiers, "0", "1" and so on, not by integer ones.
    NPIdentifier id = gBrowser.getstringidentifier(std::to_string(i).c_str());
    if (!gBrowser.getproperty(npp, items, id, &item)) {
      // A failed read keeps its place in the list: if the second of three elements fails, the
      // record is "a", "#fail", "c".
      read.push_back("#fail");
      continue;
    }
    if (item.type == NPVariantType_String)
      read.emplace_back(item.value.stringValue.UTF8Characters, item.value.stringValue.UTF8Length);
    else
      read.push_back("#type " + std::to_string(item.type));
    // The text has been copied by now. A variant from a successful getproperty belongs to the
    // caller and would leak without this.
    gBrowser.releasevariantvalue(&item);
  }
  gState.posted.push_back(read);
  return true;
}

// The first argument, handed back with the caller owning it.
bool echo(const NPVariant* args, uint32 count, NPVariant* result) {
  if (count < 1) return false;
  *result = args[0];
  // The plain copy above shares the argument's string or object. The caller releases the result
  // separately, so a string needs its own bytes and an object its own reference.
  if (args[0].type == NPVariantType_String) {
    const NPString& s = args[0].value.stringValue;
    // The memory comes from the browser because the browser's release will free it. One byte is
    // added for the closing zero, so "abc" takes 4.
    auto* copy = static_cast<NPUTF8*>(gBrowser.memalloc(s.UTF8Length + 1));
    if (!copy) return false;
    std::memcpy(copy, s.UTF8Characters, s.UTF8Length);
    copy[s.UTF8Length] = 0;
    result->value.stringValue.UTF8Characters = copy;
  } else if (args[0].type == NPVariantType_Object) {
    gBrowser.retainobject(args[0].value.objectValue);
  }
  return true;
}

bool spInvoke(NPObject* object, NPIdentifier id, const NPVariant* args, uint32 count,
              NPVariant* result) {
  // Counted before the checks, so refused calls show up as well.
  ++gState.invokeCalls;
  if (!instanceOf(object)) return false;
  std::string name = nameOf(id);
  // postMessage insists on exactly one argument, while echo ignores those after the first.
  if (name == "postMessage") return count == 1 && postMessage(object, args[0]);
  if (name == "echo") return echo(args, count, result);
  return false;
}

bool spInvokeDefault(NPObject*, const NPVariant*, uint32, NPVariant*) { return false; }

bool spHasProperty(NPObject*, NPIdentifier id) { return nameOf(id) == "messageHandler"; }

bool spGetProperty(NPObject* object, NPIdentifier id, NPVariant* result) {
  SpInstance* inst = instanceOf(object);
  if (!inst || nameOf(id) != "messageHandler") return false;
  // The result carries a reference of its own, so releasing it leaves the module's reference
  // intact. Before a handler is set, the property reads as null.
  if (inst->handler)
    OBJECT_TO_NPVARIANT(gBrowser.retainobject(inst->handler), *result);
  else
    NULL_TO_NPVARIANT(*result);
  return true;
}

bool spSetProperty(NPObject* object, NPIdentifier id, const NPVariant* value) {
  SpInstance* inst = instanceOf(object);
  if (!inst || nameOf(id) != "messageHandler" || value->type != NPVariantType_Object) return false;
  NPObject* former = inst->handler;
  // The new object is retained before the former is released. When the same object is set again,
  // the reverse order could drop its last reference.
  inst->handler = gBrowser.retainobject(value->value.objectValue);
  if (former) gBrowser.releaseobject(former);
  return true;
}

bool spRemoveProperty(NPObject*, NPIdentifier) { return false; }

// The entries go by position. Some neighbours share a signature, such as spDeallocate and
// spInvalidate, so swapping them would still compile.
NPClass gClass = {NP_CLASS_STRUCT_VERSION, spAllocate,      spDeallocate,    spInvalidate,
                  spHasMethod,             spInvoke,        spInvokeDefault, spHasProperty,
                  spGetProperty,           spSetProperty,   spRemoveProperty};

NPError spNew(NPMIMEType, NPP npp, uint16, int16 argc, char* argn[], char* argv[],
              NPSavedData*) {
  // The list holds pointers, so a record keeps its address when the list grows, and the slot below
  // stays valid.
  gState.instances.push_back(std::make_unique<SpInstance>());
  SpInstance* inst = gState.instances.back().get();
  inst->npp = npp;
  auto* slot = static_cast<SpInstance**>(gBrowser.memalloc(sizeof(SpInstance*)));
  *slot = inst;
  npp->pdata = slot;
  for (int i = 0; i < argc; ++i) {
    // The flags go by the attribute's name alone; noscript="false" still switches scripting off.
    std::string name = argn[i];
    if (name == "noscript") inst->noScript = true;
    if (name == "printed") inst->setsPrinted = true;
    if (name == "printtext") inst->printText = argv[i];
  }
  return NPERR_NO_ERROR;
}

NPError spDestroy(NPP npp, NPSavedData**) {
  SpInstance* inst = instanceOf(npp);
  if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
  if (inst->handler) gBrowser.releaseobject(inst->handler);
  inst->handler = nullptr;
  inst->destroyed = true;
  gBrowser.memfree(npp->pdata);
  // Clearing pdata makes a second destroy answer NPERR_INVALID_INSTANCE_ERROR. The record itself
  // stays in gState for the tests.
  npp->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError spSetWindow(NPP, NPWindow*) { return NPERR_NO_ERROR; }

void spPrint(NPP npp, NPPrint* print) {
  SpInstance* inst = instanceOf(npp);
  if (!inst) return;
  SpPrint record;
  if (!print) {
    record.nullRecord = true;
  } else if ((record.mode = print->mode) == NP_FULL) {
    record.printOne = print->print.fullPrint.printOne;
    // Read before the flag is changed below, so the record shows the value as the host sent it.
    record.printedBefore = print->print.fullPrint.pluginPrinted;
    if (inst->setsPrinted) print->print.fullPrint.pluginPrinted = true;
  } else {
    record.window = print->print.embedPrint.window;
    auto* platform = static_cast<NPPrintCallbackStruct*>(print->print.embedPrint.platformPrint);
    if (platform) {
      record.platformType = platform->type;
      record.fp = platform->fp;
    }
    if (record.fp) {
      // Taken before the text is written, so it shows where the host left the file. A pipe has no
      // position and gives -1, which differs from the default of -2 for no file at all.
      record.position = std::ftell(record.fp);
      struct stat st {};
      record.fpIsPipe = fstat(fileno(record.fp), &st) == 0 && S_ISFIFO(st.st_mode);
      std::fwrite(inst->printText.data(), 1, inst->printText.size(), record.fp);
    }
  }
  inst->prints.push_back(record);
}

NPError spGetValue(NPP npp, NPPVariable variable, void* value) {
  // Answered before the instance is looked up, because NP_GetValue comes here with a null NPP.
  if (variable == NPPVpluginNameString) {
    *static_cast<const char**>(value) = "Host Script Test Plug-in";
    return NPERR_NO_ERROR;
  }
  SpInstance* inst = instanceOf(npp);
  if (variable != NPPVpluginScriptableNPObject || !inst || inst->noScript)
    return NPERR_GENERIC_ERROR;
  // Each query makes a new object, and its first reference passes to the caller.
  NPObject* object = gBrowser.createobject(npp, &gClass);
  if (!object) return NPERR_OUT_OF_MEMORY_ERROR;
  // spAllocate ignores the NPP it is given, so the link to the instance is made here.
  static_cast<SpObject*>(object)->npp = npp;
  *static_cast<NPObject**>(value) = object;
  return NPERR_NO_ERROR;
}

}  // namespace

extern "C" {

// Returns the address of a static object, which holds only while the module stays loaded.
__attribute__((visibility("default"))) SpState* scriptplugin_state() { return &gState; }

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser,
                                                             NPPluginFuncs* funcs) {
  gState.browser = *browser;
  gBrowser = *browser;
  funcs->size = sizeof(NPPluginFuncs);
  funcs->version = 14;
  funcs->newp = spNew;
  funcs->destroy = spDestroy;
  funcs->setwindow = spSetWindow;
  funcs->print = spPrint;
  funcs->getvalue = spGetValue;
  return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable,
                                                           void* value) {
  return spGetValue(nullptr, variable, value);
}

__attribute__((visibility("default"))) char* NP_GetMIMEDescription() {
  return const_cast<char*>("application/x-tavohost-script:ths:Host script test");
}

__attribute__((visibility("default"))) NPError NP_Shutdown() { return NPERR_NO_ERROR; }

}  // extern "C"
