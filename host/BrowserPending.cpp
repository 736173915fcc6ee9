// Browser entries the host does not provide yet. Each one is PENDING: it notes
// the call (Host::pendingCalls(), HostEvents::pending) and answers failure.
// Scripting objects replace these with files of their own.
#include "HostInternal.h"

namespace tavohost {
namespace {

void pending(const char* entry) {
  if (Host* host = Host::current()) host->notePending(entry);
}

// --- Scripting objects (pending) ---
NPIdentifier getStringIdentifier(const NPUTF8*) {
  pending("getstringidentifier");
  return nullptr;
}
void getStringIdentifiers(const NPUTF8**, int32 count, NPIdentifier* ids) {
  pending("getstringidentifiers");
  // The caller's array is cleared so that it holds no leftover values as identifiers. A null array
  // or a count of zero or less writes nothing.
  for (int32 i = 0; ids && i < count; ++i) ids[i] = nullptr;
}
NPIdentifier getIntIdentifier(int32) {
  pending("getintidentifier");
  return nullptr;
}
bool identifierIsString(NPIdentifier) {
  pending("identifierisstring");
  return false;
}
NPUTF8* utf8FromIdentifier(NPIdentifier) {
  pending("utf8fromidentifier");
  return nullptr;
}
int32 intFromIdentifier(NPIdentifier) {
  pending("intfromidentifier");
  return -1;
}
NPObject* createObject(NPP, NPClass*) {
  pending("createobject");
  return nullptr;
}
NPObject* retainObject(NPObject*) {
  pending("retainobject");
  return nullptr;
}
void releaseObject(NPObject*) { pending("releaseobject"); }
// The result variant is not written, so a caller may read it only after a true answer;
// invokeDefault, evaluate and getProperty do likewise.
bool invoke(NPP, NPObject*, NPIdentifier, const NPVariant*, uint32, NPVariant*) {
  pending("invoke");
  return false;
}
bool invokeDefault(NPP, NPObject*, const NPVariant*, uint32, NPVariant*) {
  pending("invokeDefault");
  return false;
}
bool evaluate(NPP, NPObject*, NPString*, NPVariant*) {
  pending("evaluate");
  return false;
}
bool getProperty(NPP, NPObject*, NPIdentifier, NPVariant*) {
  pending("getproperty");
  return false;
}
bool setProperty(NPP, NPObject*, NPIdentifier, const NPVariant*) {
  pending("setproperty");
  return false;
}
bool removeProperty(NPP, NPObject*, NPIdentifier) {
  pending("removeproperty");
  return false;
}
bool hasProperty(NPP, NPObject*, NPIdentifier) {
  pending("hasproperty");
  return false;
}
bool hasMethod(NPP, NPObject*, NPIdentifier) {
  pending("hasmethod");
  return false;
}
void releaseVariantValue(NPVariant*) { pending("releasevariantvalue"); }
void setException(NPObject*, const NPUTF8*) { pending("setexception"); }

}  // namespace

// Called by fillBrowserFuncs after the table has been zeroed, so a slot not assigned by one of the
// fill functions stays null.
void fillRuntimeEntries(NPNetscapeFuncs& t) {
  t.getstringidentifier = getStringIdentifier;
  t.getstringidentifiers = getStringIdentifiers;
  t.getintidentifier = getIntIdentifier;
  t.identifierisstring = identifierIsString;
  t.utf8fromidentifier = utf8FromIdentifier;
  t.intfromidentifier = intFromIdentifier;
  t.createobject = createObject;
  t.retainobject = retainObject;
  t.releaseobject = releaseObject;
  t.invoke = invoke;
  t.invokeDefault = invokeDefault;
  t.evaluate = evaluate;
  t.getproperty = getProperty;
  t.setproperty = setProperty;
  t.removeproperty = removeProperty;
  t.hasproperty = hasProperty;
  t.hasmethod = hasMethod;
  t.releasevariantvalue = releaseVariantValue;
  t.setexception = setException;
}

// Reached from getValue for the window and plug-in element objects, with the instance already
// found. value is left unwritten.
NPError runtimeGetValue(Instance&, NPNVariable, void*) {
  pending("getvalue for a script object");
  return NPERR_GENERIC_ERROR;
}

}  // namespace tavohost
