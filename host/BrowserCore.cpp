// Browser entries of the host that need no streams or scripting objects.
#include "HostInternal.h"

namespace tavohost {
namespace {

int idOf(Instance* instance) { return instance ? instance->id() : 0; }

NPError getURL(NPP npp, const char* url, const char* target) {
  Host* host = Host::current();
  if (!host) return NPERR_GENERIC_ERROR;
  Instance* instance = host->instanceFor(npp);
  if (!url) return NPERR_INVALID_URL;
  if (!target) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    return streamGetURL(*instance, url);
  }
  Navigation n = makeNavigation(idOf(instance), url, target);
  n.result = instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
  host->recordNavigation(n);
  return n.result;
}

void status(NPP npp, const char* message) {
  Host* host = Host::current();
  if (!host || !message) return;
  host->recordStatus(StatusText{idOf(host->instanceFor(npp)), message});
}

const char* userAgent(NPP) {
  Host* host = Host::current();
  return host ? host->userAgent().c_str() : "";
}

void* memAllocEntry(uint32 size) { return memAlloc(size); }
void memFreeEntry(void* block) { memFree(block); }
// The host keeps no caches that could be given back.
uint32 memFlush(uint32) { return 0; }
// The host serves the one module it was given; there is no plug-in directory to rescan.
void reloadPlugins(NPBool) {}

// No Java on this platform.
JRIEnv* getJavaEnv() { return nullptr; }
jref getJavaPeer(NPP) { return nullptr; }

NPError getValue(NPP npp, NPNVariable variable, void* value) {
  Host* host = Host::current();
  if (!host) return NPERR_GENERIC_ERROR;
  if (!value) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPNVxDisplay:
      *static_cast<Display**>(value) = host->display();
      return NPERR_NO_ERROR;
    case NPNVxtAppContext:
      *static_cast<XtAppContext*>(value) = host->appContext();
      return NPERR_NO_ERROR;
    case NPNVWindowNPObject:
    case NPNVPluginElementNPObject: {
      Instance* instance = host->instanceFor(npp);
      if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
      return runtimeGetValue(*instance, variable, value);
    }
  }
  return NPERR_GENERIC_ERROR;
}

// Windowed plug-ins only: the host takes no instance settings.
NPError setValue(NPP, NPPVariable, void*) { return NPERR_GENERIC_ERROR; }

// A windowed plug-in paints its own X window; the host has nothing to repaint.
void invalidateRect(NPP, NPRect*) {}
void invalidateRegion(NPP, void*) {}
void forceRedraw(NPP) {}

}  // namespace

void fillCoreEntries(NPNetscapeFuncs& t) {
  t.geturl = getURL;
  t.status = status;
  t.uagent = userAgent;
  t.memalloc = memAllocEntry;
  t.memfree = memFreeEntry;
  t.memflush = memFlush;
  t.reloadplugins = reloadPlugins;
  t.getJavaEnv = getJavaEnv;
  t.getJavaPeer = getJavaPeer;
  t.getvalue = getValue;
  t.setvalue = setValue;
  t.invalidaterect = invalidateRect;
  t.invalidateregion = invalidateRegion;
  t.forceredraw = forceRedraw;
}

void fillBrowserFuncs(NPNetscapeFuncs& t, unsigned char major, unsigned char minor) {
  t = NPNetscapeFuncs{};
  t.size = sizeof(NPNetscapeFuncs);
  t.version = static_cast<uint16>(major << 8 | minor);
  fillCoreEntries(t);
  fillStreamEntries(t);
  fillRuntimeEntries(t);
}

}  // namespace tavohost
