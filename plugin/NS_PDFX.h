// Records, globals and functions shared by the plug-in's source files.
#pragma once

#include <X11/Intrinsic.h>
#include <cstdint>
#include <cstdio>

#include "AsyncStringMsgQueue.h"
#include "PDFX.h"
#include "RCObject.h"
#include "Ranges.h"
#include "npapi.h"
#include "npfunctions.h"
#include "npruntime.h"

struct ValueQueue;           // FIFO of deferred range lists (Queue.h)
struct URLNotifyClientData;  // below

// One stream of document bytes: the browser stream that feeds it, the PDFX
// stream on the viewer's side, its byte-range bookkeeping and the state of
// the recovery from broken range answers. Allocated with NPN_MemAlloc; make
// it with value-initialising placement new (which zero-fills the plain
// fields and constructs the two range-set pointers) and end it with an
// explicit destructor call before NPN_MemFree.
struct _t_PDFXStreamClientData {
    _t_PDFXStreamClientData* next;  // link of the owner's streamList
    NPStream* npStream;
    int32_t fileSize;
    uint16_t corruptActive;
    int32_t corruptStart;
    int32_t corruptEnd;
    int32_t headerLength;
    uint16_t refetchedWhole;
    uint16_t ignoreReadRequests;
    int32_t pendingRanges;
    _t_PDFXInstanceClientData* owner;
    _t_PDFXStream* pdfxStream;
    uint16_t seekable;
    uint16_t linearDone;
    uint16_t isAux;
    PDFXStreamMode mode;
    char* ownerName;   // own copy
    char* url;         // own copy, NUL included
    uint32_t urlLength;
    char* tempPath;    // post mode
    FILE* tempFile;    // post mode
    int32_t tempSize;  // post mode
    uint16_t readsIssued;
    uint16_t rangeDataArrived;
    ValueQueue* deferredReads;
    uint16_t releasingReads;  // the held-back lists are being sent
    RCPtr<CRangeTree> canceledRanges;
    uint16_t allDataIn;
    RCPtr<CRangeTree> requestedRanges;
    int32_t pushedEnd;
    int32_t linearTarget;
    uint16_t readsCleared;
    uint16_t formsData;
    URLNotifyClientData* notifyData;
    uint16_t inGetURLNotify;
    uint16_t notifyArrived;
    NPReason notifyReason;

    uint16_t viewerNamed;  // a PDFX stream carries the record: it stays with the instance
    uint16_t streamEnded;  // its browser stream has ended: reads and clears are refused
};

// Follows one NPN_GetURLNotify fetch (plain record, NPN_MemAlloc, zeroed).
struct URLNotifyClientData {
    char* ownerName;
    char* url;
    uint32_t urlLength;
    _t_PDFXStreamClientData* stream;
    uint16_t sent;
};

// One plug-in instance. Allocated with NPN_MemAlloc and zero-filled; the
// browser instance's pdata points to it for as long as it lives.
struct _t_PDFXInstanceClientData {
    NPP npp;
    _t_PDFXInstance* pdfxInstance;
    Window pluginWindow;
    _t_PDFXRect windowRect;
    _t_PDFXStreamClientData* docStream;
    char* docURL;
    _t_PDFXStreamClientData* streamList;
    uint16_t docReady;
    uint16_t docAsFile;
    uint16_t embedMode;
    uint16_t downloadFirst;
    Display* display;
    Widget pluginWidget;
    Widget shellWidget;
    Window viewerWindow;
    uint8_t colormapListed;
    FILE* printTarget;
    int32_t printCallCount;
    uint16_t ownTempFile;
    char* tempPath;
    FILE* tempFile;
    _t_AsyncStringMessageQueue* msgQueue;
    XtIntervalId cycleTimer;
    NPObject* msgHandlerCache;

    // Teardown while a call is running: see InstanceCallGuard.
    int32_t callDepth;         // guarded calls in progress
    uint16_t cycleRunning;     // inside UnixTimerProc: the fired timeout is gone
    uint16_t teardownPending;  // torn down; the rest goes when depth is 0

    // Stream records in no other place: posts the viewer is writing, records
    // fed by a browser stream other than the document's, and ended streams
    // that the viewer may still name. Released with the instance.
    _t_PDFXStreamClientData* heldStreams;
};

// Pointers in trace lines are written as hex digits.
inline unsigned long TracePtr(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// ---- Browser glue (npunix.cpp) ----
extern NPNetscapeFuncs gNetscapeFuncs;

// The NPN_ wrappers are declared in npapi.h and npruntime.h; NPN_Version
// reports 0.11 for the plug-in and the browser's version from its table.

// Fills the plug-in table and copies the browser table (the checked part of
// NP_Initialize); 0, 3 or 8.
NPError FillFunctionTables(NPNetscapeFuncs* browser, NPPluginFuncs* plugin);

// ---- Start-up and shutdown (NS_PDFXInit.cpp) ----
extern uint16_t gPDFXFail;
extern uint32_t gPDFXError;
extern _t_PDFXContext* theContext;
extern _t_PDFXCallBacks gCallBacks;
extern Widget resWidget;

// Also here, declared in npapi.h: NPP_Initialize, NPP_Shutdown, NPP_GetValue,
// NPP_SetValue, NPP_HandleEvent (not installed), NPP_GetJavaClass,
// NPP_GetMIMEDescription.
void GetVisualIDSpec(Widget widget, int offset, XrmValue* value);
// Whether the viewer is to get a private colormap, from the value of the
// resource installColormap and the X server's vendor string.
bool WantsPrivateColormap(const char* installColormap, const char* serverVendor);

// ---- Instances (NS_PDFXInstance.cpp) ----
extern const _MessageQueueCallbacks s_MsgQueueCallbacks;
// Byte budget of each instance's script message queue.
constexpr uint32_t kQueueByteBudget = 0x500000;

// Also here, declared in npapi.h: NPP_New, NPP_Destroy.
void private_destroy(_t_PDFXInstanceClientData* rec, uint16_t flag);
uint16_t isValidShimInst(_t_PDFXInstanceClientData* rec);

// Every call into an instance's msgQueue that can run a callback, and every
// viewer callback that calls the browser, is made under this guard. A
// teardown that begins meanwhile (the viewer's close inside a nested wait,
// NPP_Destroy from a page script or from inside a browser call) detaches the
// record from the browser and the viewer at once, but leaves the queue, the
// page's handler, the stream records and the record itself in place and
// marks the record; the outermost guard finishes the teardown when it ends.
// Code under a guard tests TeardownPending(rec) before it uses the record's
// browser instance or PDFX instance, both of which are gone by then.
class InstanceCallGuard {
public:
    explicit InstanceCallGuard(_t_PDFXInstanceClientData* rec);
    ~InstanceCallGuard();
    InstanceCallGuard(const InstanceCallGuard&) = delete;
    InstanceCallGuard& operator=(const InstanceCallGuard&) = delete;

private:
    _t_PDFXInstanceClientData* rec_;
};
inline bool TeardownPending(const _t_PDFXInstanceClientData* rec)
{
    return rec->teardownPending != 0;
}

// ---- Message table and error display (NS_PDFXMessages.cpp) ----
enum : int {
    kMsgRealVersion = 0,
    kMsgLanguage,
    kMsgModalOpen,
    kMsgAboutURLPellix,
    kMsgAboutURLCorvath,
    kMsgCannotLaunch,
    kMsgCannotFindEWH,
    kMsgShimError,
    kMsgInternalError,
    kMsgCannotPrint,
    kMsgNotAllowed,
    kMsgDone,
    kMsgScriptErrorGeneral,
    kMsgScriptErrorDocNotDisclosed,
    kMsgScriptErrorDocRefusedDisclosure,
    kMsgScriptErrorSecurity,
    kMessageCount
};

void mdGetString(int id, char* buffer, int size);
void MessageBox(Widget parent, const char* message, const char* title, int kind);
void DisplayErrorMessage(int id);
void ReportError(uint32_t code);
NPError ShowDefaultErrorFile(NPP instance);

// ---- Script message glue (NS_PDFXScriptGlue.cpp) ----
XtAppContext InstanceAppContext(_t_PDFXInstanceClientData* rec);
uint16_t UnixStartCyclesToQueue(_t_PDFXInstanceClientData* rec, long wanted);
uint16_t UnixStopCyclesToQueue(_t_PDFXInstanceClientData* rec);
void UnixTimerProc(XtPointer client, XtIntervalId* id);
MessageQueueBool queueNotifyCyclesNeeded(_t_AsyncStringMessageQueue* queue, void* client);
MessageQueueBool queueNotifyCyclesNotNeeded(_t_AsyncStringMessageQueue* queue, void* client);
MessageQueueBool queueSendMessage(_t_AsyncStringMessageQueue* queue, void* client,
                                  const unsigned short* const* strings, unsigned int count,
                                  MessageSendResultType* result);
MessageQueueBool queueSendErrorMessage(_t_AsyncStringMessageQueue* queue, void* client,
                                       unsigned long code, const unsigned short* const* strings,
                                       unsigned int count, MessageSendResultType* result);
MessageDispatchResultType queueDispatchMessage(_t_AsyncStringMessageQueue* queue, void* client,
                                               const unsigned short* const* strings,
                                               unsigned int count, unsigned long* errorCode);
MessageQueueBool queueDispatchErrorMessage(_t_AsyncStringMessageQueue* queue, void* client,
                                           unsigned long code,
                                           const unsigned short* const* strings,
                                           unsigned int count);

// ---- Viewer window embedding (NS_PDFXWindow.cpp) ----
// Also here, declared in npapi.h: NPP_SetWindow.
void SetParentWidget(_t_PDFXInstanceClientData* rec, Widget widget);
void ResetParentWidget(_t_PDFXInstanceClientData* rec, char giveBack);
void HandleReparentEvent(Widget widget, XtPointer client, XEvent* event, Boolean* cont);
void HandleShellPostionEvent(Widget widget, XtPointer client, XEvent* event, Boolean* cont);
void HandleColormapListChange(Widget widget, XtPointer client, XEvent* event, Boolean* cont);
void WidgetDestroyCallback(Widget widget, XtPointer client, XtPointer call);
void UpdateColormapList(Widget shell, Window window, char add);
uint8_t ColormapsDiffer(Widget shell, Window window);
int GetWinAttrErrorHandler(Display* display, XErrorEvent* error);

// The 96-byte "platformevent" record: a ConfigureNotify event in 32-bit words.
enum : unsigned { kPlatformEventSize = 96 };
void BuildPlatformEvent(unsigned char (&record)[kPlatformEventSize], Window viewerWindow, int x,
                        int y);

// ---- Viewer commands (NS_PDFXCommands.cpp) ----
int32_t shimClose(_t_PDFXInstanceClientData* instance, long reason);

// The browser's Motif focus functions, looked up in the process when used;
// null when the browser has no Motif.
struct MotifFocusFunctions {
    Widget (*getFocusWidget)(Widget);
    Boolean (*processTraversal)(Widget, int direction);
};
MotifFocusFunctions LookupMotifFocus();
enum : int { kXmTraverseCurrent = 0 };
// Drops the widget remembered at the last "focusin" and its destroy callback
// (at shutdown: no callback into the module may outlive it).
void ForgetLastFocusWidget();

// ---- Streams (NS_PDFXStreams.cpp, NS_PDFXBrowserStreams.cpp, NS_PDFXStreamData.cpp,
// NS_PDFXRanges.cpp; more in NS_PDFXStreamsInternal.h) ----
// 0, 0x40000001 (no instance or URL, or length 0) or 0x40000002 (no memory).
// The URL copy gets a NUL after its urlLength bytes.
int32_t newShimStream(_t_PDFXInstanceClientData* instance, const char* ownerName, const void* url,
                      uint32_t urlLength, PDFXStreamMode mode,
                      _t_PDFXStreamClientData** outStream);
uint16_t isValidShimStream(_t_PDFXStreamClientData* stream);
// The record waiting for a browser stream of this URL: listed first, else the document's.
_t_PDFXStreamClientData* LocateStream(_t_PDFXInstanceClientData* instance, const char* url);
// The NPError of the post; 0x40000003 for a record that is not an open post.
int32_t PostTheData(_t_PDFXStreamClientData* stream, const char* target);
void DeleteTempData(_t_PDFXStreamClientData* stream);
URLNotifyClientData* newURLNotifyClientData(const char* ownerName, const void* url,
                                            uint32_t urlLength, _t_PDFXStreamClientData* stream);
void destroyURLNotifyClientData(URLNotifyClientData* notify);
int32_t SendGetURLNotifyErrorNotificationIfNeeded(_t_PDFXInstanceClientData* instance,
                                                  URLNotifyClientData* notify);
// URLs whose next seekable stream is taken whole (process-wide).
void AddCorruptServerInfo(const char* url);
void RemoveCorruptServerInfo(const char* url);
bool QueryCorruptServerInfo(const char* url);
// Range requests of the viewer.
uint16_t AddRanges(_t_PDFXStreamClientData* stream, const _t_PDFXRange* list);
void FreeRanges(RCPtr<CRangeTree> set);
uint16_t MapOffsetToRange(RCPtr<CRangeTree> set, long offset, long* start, long* length);
uint16_t MapOffsetToRequestedRange(_t_PDFXStreamClientData* stream, long offset, long* start,
                                   long* length);
uint16_t MapOffsetToFirstCanceledRange(_t_PDFXStreamClientData* stream, long offset, long* start,
                                       long* length);
NPError DoTheReads(_t_PDFXStreamClientData* stream, _t_PDFXRange* list);
// Range lists (records from NPN_MemAlloc).
int16_t GetNumRanges(const _t_PDFXRange* list);  // at most 32767
_t_PDFXRange* CopyRangeListNode(const _t_PDFXRange* range, _t_PDFXRange* next);
_t_PDFXRange* CopyRangeList(const _t_PDFXRange* list);
void DeleteRangeList(_t_PDFXRange* list);
int32_t RangesInSequence(const _t_PDFXRange* list);

// ---- Entries that the plug-in's other files define ----
// Hidden: the link never binds one to another object of the process.
#define TAVO_OPTIONAL __attribute__((visibility("hidden")))
extern "C" {
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16* stype) TAVO_OPTIONAL;
NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason) TAVO_OPTIONAL;
void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname) TAVO_OPTIONAL;
int32 NPP_WriteReady(NPP instance, NPStream* stream) TAVO_OPTIONAL;
int32 NPP_Write(NPP instance, NPStream* stream, int32 offset, int32 len,
                void* buffer) TAVO_OPTIONAL;
void NPP_Print(NPP instance, NPPrint* platformPrint) TAVO_OPTIONAL;
void NPP_URLNotify(NPP instance, const char* url, NPReason reason,
                   void* notifyData) TAVO_OPTIONAL;
}
void freeShimStream(_t_PDFXStreamClientData* record) TAVO_OPTIONAL;
void LocateAuxUrls(_t_PDFXInstanceClientData* instance, char* url) TAVO_OPTIONAL;
int32_t shimReqRange(_t_PDFXStreamClientData* stream, _t_PDFXRange* ranges) TAVO_OPTIONAL;
int32_t shimClearOutstandingReadRanges(_t_PDFXStreamClientData* stream) TAVO_OPTIONAL;
int32_t shimOpenStream(_t_PDFXInstanceClientData* instance, char* owner, void* url,
                       long urlLength, PDFXStreamMode mode,
                       _t_PDFXStreamClientData** outStream) TAVO_OPTIONAL;
long shimStreamPushData(_t_PDFXStreamClientData* stream, void* data, long offset,
                        unsigned long length) TAVO_OPTIONAL;
int32_t shimStreamClose(_t_PDFXStreamClientData* stream, long reason) TAVO_OPTIONAL;
int32_t shimProcess(_t_PDFXInstanceClientData* instance, char* name, void* data, long length,
                    void* related, long* relatedLength) TAVO_OPTIONAL;
int32_t shimRequestStatusInfo(_t_PDFXInstanceClientData* instance, void** data,
                              unsigned long* length) TAVO_OPTIONAL;
int32_t shimPostMessage(_t_PDFXInstanceClientData* instance,
                        const _t_PDFXPostMessageInfo* message,
                        unsigned long* result) TAVO_OPTIONAL;
int32_t shimPostError(_t_PDFXInstanceClientData* instance, const _t_PDFXPostErrorInfo* error,
                      unsigned long* result) TAVO_OPTIONAL;
