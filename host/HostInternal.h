// Seams between the host's files: the parts of the browser table each file
// fills, and the hooks that the stream and scripting files provide.
#pragma once

#include "Host.h"

namespace tavohost {

// Browser table: size, version and all entries.
void fillBrowserFuncs(NPNetscapeFuncs& table, unsigned char major, unsigned char minor);

// Navigation, status, user agent, memory, values, and the entries a windowed
// plug-in host answers trivially (BrowserCore.cpp).
void fillCoreEntries(NPNetscapeFuncs& table);
// URL streams, posts and range reads: posturl, requestread, newstream, write,
// destroystream, geturlnotify, posturlnotify.
void fillStreamEntries(NPNetscapeFuncs& table);
// Scripting objects: getstringidentifier to setexception.
void fillRuntimeEntries(NPNetscapeFuncs& table);

// NPN_GetURL without a target: the URL is streamed to the instance.
NPError streamGetURL(Instance& instance, const char* url);
// Host::openURL: the instance's document stream.
NPError streamOpenDocument(Instance& instance, const std::string& url);
// NPN_GetValue for NPNVWindowNPObject and NPNVPluginElementNPObject.
NPError runtimeGetValue(Instance& instance, NPNVariable variable, void* value);

// The process-wide allocator behind NPN_MemAlloc/NPN_MemFree.
void* memAlloc(uint32 size);
void memFree(void* block);
// Has the process's heap keep what is freed for reuse (once per process).
void keepFreedMemory();

}  // namespace tavohost
