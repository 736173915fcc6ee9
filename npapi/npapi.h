// Plug-in interface types shared with the browser (Unix flavour, X11).
// Records are laid out as the browser's interface on this platform; the
// static_asserts below pin the x86-64 layout.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <X11/Xlib.h>

#ifndef XP_UNIX
// Guarded so that a build which already defines it on the command line does not redefine it.
#define XP_UNIX 1
#endif

// Also the version the host reports when --np-version is not given.
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 14

// Built on the fixed-width types because the layouts depend on them: a long would take 8 bytes on
// x86-64.
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;

typedef unsigned char NPBool;
// NPError and NPReason are the same type to the compiler, so passing one for the other draws no
// warning.
typedef int16 NPError;
typedef int16 NPReason;
typedef char* NPMIMEType;

// Java hooks of the interface; this platform has no Java, they stay opaque.
typedef void* jref;
// As void, it makes JRIEnv* a plain untyped pointer.
typedef void JRIEnv;
typedef void* JRIGlobalRef;

// One per instance, shared by both sides: each stores its own pointer and leaves the other's
// alone.
typedef struct _NPP {
  void* pdata;  // plug-in's private data
  void* ndata;  // browser's private data
} NPP_t;
typedef NPP_t* NPP;

typedef struct _NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  // 32 bits wide, so a length of 4 GiB or more cannot be expressed here.
  uint32 end;           // length in bytes, 0 when unknown
  uint32 lastmodified;  // seconds since the epoch, 0 when unknown
  void* notifyData;
  const char* headers;
} NPStream;

// A null next ends the list. Offset 100 with length 50 means bytes 100 to 149, which RangeJob
// holds as first 100, last 149. Offset -20 with length 20 means the last 20 bytes.
typedef struct _NPByteRange {
  int32 offset;  // negative: from the end of the stream
  uint32 length;
  struct _NPByteRange* next;
} NPByteRange;

// State that NPP_Destroy can hand back through its save argument and a later NPP_New receives as
// saved.
typedef struct _NPSavedData {
  int32 len;
  void* buf;
} NPSavedData;

// Edges, not a size: the order is top, left, bottom, right, in 16 bits, so no value exceeds 65535.
typedef struct _NPRect {
  uint16 top;
  uint16 left;
  uint16 bottom;
  uint16 right;
} NPRect;

typedef enum {
  NPWindowTypeWindow = 1,
  NPWindowTypeDrawable = 2
} NPWindowType;

typedef struct _NPWindow {
  void* window;  // the X window id, stored in a pointer-sized word
  int32 x;
  int32 y;
  uint32 width;
  uint32 height;
  NPRect clipRect;
  void* ws_info;  // NPSetWindowCallbackStruct*
  NPWindowType type;
} NPWindow;

// Stored in the first field of the two callback structs below, so a reader can tell them apart
// before using the rest.
#define NP_SETWINDOW 1
#define NP_PRINT 2

typedef struct {
  int32 type;  // NP_SETWINDOW
  Display* display;
  Visual* visual;
  Colormap colormap;
  unsigned int depth;
} NPSetWindowCallbackStruct;

// On Unix, platformPrint leads to this record, and the plug-in writes its PostScript to fp.
typedef struct {
  int32 type;  // NP_PRINT
  FILE* fp;
} NPPrintCallbackStruct;

typedef struct _NPFullPrint {
  NPBool pluginPrinted;  // the plug-in printed the page itself
  NPBool printOne;       // print one copy without a dialog
  void* platformPrint;
} NPFullPrint;

// The window is held by value, which puts platformPrint at offset 48.
typedef struct _NPEmbedPrint {
  NPWindow window;
  void* platformPrint;
} NPEmbedPrint;

typedef struct _NPPrint {
  // Decides which union member is valid, so it must be read first: NP_FULL goes with fullPrint,
  // NP_EMBED with embedPrint.
  uint16 mode;  // NP_FULL or NP_EMBED
  union {
    NPFullPrint fullPrint;
    NPEmbedPrint embedPrint;
  } print;
} NPPrint;

// Values the plug-in asks the browser for (NPN_GetValue).
typedef enum {
  // The numbers are written out because plug-in and browser are compiled separately and must agree
  // on them. They are not consecutive, so a new name needs its explicit value.
  NPNVxDisplay = 1,
  NPNVxtAppContext = 2,
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16
} NPNVariable;

// Values the browser asks the plug-in for (NPP_GetValue).
typedef enum {
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVpluginScriptableNPObject = 15
} NPPVariable;

// Instance modes.
#define NP_EMBED 1
// Used both as the mode of NPP_New and in NPPrint.mode.
#define NP_FULL 2

// Stream types.
#define NP_NORMAL 1
#define NP_SEEK 2
// The data is written to the plug-in and also saved to a file: HostStream's saves() and writes()
// are both true.
#define NP_ASFILE 3
// Only the file is handed over: saves() is true but writes() is false.
#define NP_ASFILEONLY 4

// Zero is success, so callers compare with this name; the other codes are positive.
#define NPERR_NO_ERROR 0
#define NPERR_GENERIC_ERROR 1
#define NPERR_INVALID_INSTANCE_ERROR 2
#define NPERR_INVALID_FUNCTABLE_ERROR 3
#define NPERR_MODULE_LOAD_FAILED_ERROR 4
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INVALID_PLUGIN_ERROR 6
#define NPERR_INVALID_PLUGIN_DIR_ERROR 7
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8
#define NPERR_INVALID_PARAM 9
#define NPERR_INVALID_URL 10
#define NPERR_FILE_NOT_FOUND 11
#define NPERR_NO_DATA 12

// Why a stream ended. These share their numbers with the NPERR codes, so 1 means a network error
// here and a generic error there.
#define NPRES_DONE 0
#define NPRES_NETWORK_ERR 1
#define NPRES_USER_BREAK 2

#ifdef __cplusplus
extern "C" {
#endif

// Functions a plug-in implements (reached by the browser through its table).
NPError NPP_Initialize(void);
void NPP_Shutdown(void);
// argn and argv run in parallel: argn[i] names the attribute whose value is argv[i], for i below
// argc.
NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16 mode, int16 argc, char* argn[],
                char* argv[], NPSavedData* saved);
NPError NPP_Destroy(NPP instance, NPSavedData** save);
NPError NPP_SetWindow(NPP instance, NPWindow* window);
// The plug-in answers through stype with one of the stream types; HostStream starts with
// NP_NORMAL.
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16* stype);
NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
int32 NPP_WriteReady(NPP instance, NPStream* stream);
// Returns how many bytes were taken, which may be fewer than len. The host keeps the rest,
// counting what is written in Segment.done. The offset is a signed 32-bit value, so it ends just
// below 2 GiB.
int32 NPP_Write(NPP instance, NPStream* stream, int32 offset, int32 len, void* buffer);
void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
void NPP_Print(NPP instance, NPPrint* platformPrint);
int16 NPP_HandleEvent(NPP instance, void* event);
void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
jref NPP_GetJavaClass(void);
// What value points to depends on the variable, so the two must be matched by hand.
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value);
char* NPP_GetMIMEDescription(void);

// Browser functions as a plug-in calls them (its wrappers over the browser table).
void NPN_Version(int* plugin_major, int* plugin_minor, int* netscape_major, int* netscape_minor);
NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData);
NPError NPN_GetURL(NPP instance, const char* url, const char* target);
NPError NPN_PostURL(NPP instance, const char* url, const char* target, uint32 len,
                    const char* buf, NPBool file);
NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList);
NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target, NPStream** stream);
int32 NPN_Write(NPP instance, NPStream* stream, int32 len, void* buffer);
NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPN_Status(NPP instance, const char* message);
const char* NPN_UserAgent(NPP instance);
// Memory that passes between the two sides comes from here and goes back through NPN_MemFree, as
// their C libraries' heaps may differ.
void* NPN_MemAlloc(uint32 size);
void NPN_MemFree(void* ptr);
uint32 NPN_MemFlush(uint32 size);
void NPN_ReloadPlugins(NPBool reloadPages);
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);

#ifdef __cplusplus
}  // extern "C"

// These checks sit inside the C++ part, so a C compilation skips them.
static_assert(sizeof(NPBool) == 1 && sizeof(NPError) == 2 && sizeof(NPReason) == 2,
              "NPAPI scalars");
static_assert(sizeof(NPP_t) == 16, "NPP layout");
// Three pointers take 24 bytes, then the two 32-bit fields share one word. With 4-byte pointers
// these offsets differ and the build stops here.
static_assert(offsetof(NPStream, end) == 24 && offsetof(NPStream, lastmodified) == 28 &&
                  offsetof(NPStream, notifyData) == 32 && offsetof(NPStream, headers) == 40 &&
                  sizeof(NPStream) == 48,
              "NPStream layout");
static_assert(offsetof(NPByteRange, length) == 4 && offsetof(NPByteRange, next) == 8 &&
                  sizeof(NPByteRange) == 16,
              "NPByteRange layout");
static_assert(offsetof(NPSavedData, buf) == 8 && sizeof(NPSavedData) == 16, "NPSavedData layout");
static_assert(sizeof(NPRect) == 8 && offsetof(NPRect, right) == 6, "NPRect layout");
static_assert(offsetof(NPWindow, x) == 8 && offsetof(NPWindow, width) == 16 &&
                  offsetof(NPWindow, clipRect) == 24 && offsetof(NPWindow, ws_info) == 32 &&
                  offsetof(NPWindow, type) == 40 && sizeof(NPWindow) == 48,
              "NPWindow layout");
// The 4-byte type is padded to 8 before the first pointer, and depth at 32 is padded to bring the
// size to 40.
static_assert(offsetof(NPSetWindowCallbackStruct, display) == 8 &&
                  offsetof(NPSetWindowCallbackStruct, visual) == 16 &&
                  offsetof(NPSetWindowCallbackStruct, colormap) == 24 &&
                  offsetof(NPSetWindowCallbackStruct, depth) == 32 &&
                  sizeof(NPSetWindowCallbackStruct) == 40,
              "NPSetWindowCallbackStruct layout");
static_assert(offsetof(NPPrintCallbackStruct, fp) == 8 && sizeof(NPPrintCallbackStruct) == 16,
              "NPPrintCallbackStruct layout");
// Two one-byte flags, then padding up to the pointer at 8.
static_assert(offsetof(NPFullPrint, printOne) == 1 && offsetof(NPFullPrint, platformPrint) == 8 &&
                  sizeof(NPFullPrint) == 16,
              "NPFullPrint layout");
static_assert(offsetof(NPEmbedPrint, platformPrint) == 48 && sizeof(NPEmbedPrint) == 56,
              "NPEmbedPrint layout");
// The union starts at 8 for its pointers' alignment and takes the size of its larger member: 8 +
// 56 = 64.
static_assert(offsetof(NPPrint, print) == 8 && sizeof(NPPrint) == 64, "NPPrint layout");
#endif
