// PDFX: the plug-in's client of the viewer protocol. Instances, windows,
// streams, commands and script messages become viewer messages; the viewer's
// messages come back as calls into the plug-in's callback table.
#pragma once

#include "TavoComm.h"

#include <cstddef>
#include <cstdint>

// The plug-in's own records, handed back unchanged in every callback.
struct _t_PDFXInstanceClientData;
struct _t_PDFXStreamClientData;

// This layer's records; the plug-in holds them as handles.
struct _t_PDFXContext;
struct _t_PDFXInstance;
struct _t_PDFXStream;

// Status codes (0 is success). Errno values from the socket also pass through.
enum : int32_t {
    kPDFXOK = 0,
    kPDFXErrBadArgument = 1,  // bad argument, missing part or no reply
    kPDFXErrNoMemory = 2,
    kPDFXErrMissing = 3,      // missing instance, stream, connection or argument
    kPDFXErrCallbackTableSize = 0x400F0001,
    kPDFXErrBusy = 0x400F0002,  // a request while the instance handles a viewer message
    kPDFXErrViewerNotStarted = 0x400F0003,
    kPDFXErrNoSocketAddress = 0x400F0004,
    kPDFXErrInitNoMemory = 0x40000002,
    kPDFXErrUnusable = -1,
};

// Results of the plug-in's callbacks.
enum : int32_t {
    kPDFXCallbackOK = 0,
    kPDFXCallbackFailed = 1,
    kPDFXCallbackBadArgument = 0x40000001,
    kPDFXCallbackNoMemory = 0x40000002,
    kPDFXCallbackNotUploadStream = 0x40000003,
};

enum : uint32_t {
    kPDFXVersion = 0x00010005,
};

enum PDFXStreamMode : uint32_t {
    PDFXStreamModeNone = 0,
    PDFXStreamModePost = 1,      // the viewer writes, the plug-in posts
    PDFXStreamModeDocument = 2,  // a seekable browser stream
    PDFXStreamModeFile = 3,      // delivered as a local file
};

// One byte range, laid out like the browser's byte-range record so that a
// list goes to the browser's range read unchanged.
struct _t_PDFXRange {
    int32_t offset;
    uint32_t length;
    _t_PDFXRange* next;
};
static_assert(sizeof(_t_PDFXRange) == 8 + sizeof(void*), "range record layout");

struct _t_PDFXRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
static_assert(sizeof(_t_PDFXRect) == 16, "rectangle is 16 bytes on the wire");

// Script message and error: 0-terminated UTF-16 strings in host order.
struct _t_PDFXPostMessageInfo {
    uint32_t count;
    unsigned short** strings;
};

struct _t_PDFXPostErrorInfo {
    uint32_t code;
    uint32_t count;
    unsigned short** strings;
};

typedef void* (*PDFXAllocProc)(unsigned long size);
typedef void (*PDFXFreeProc)(void* block);

// The plug-in's callback table. size must be sizeof(_t_PDFXCallBacks); an
// entry is called only when size covers it and it is not null.
struct _t_PDFXCallBacks {
    uint32_t size;
    int32_t (*shimReqRange)(_t_PDFXStreamClientData* stream, _t_PDFXRange* ranges);
    int32_t (*shimClearOutstandingReadRanges)(_t_PDFXStreamClientData* stream);
    int32_t (*shimOpenStream)(_t_PDFXInstanceClientData* instance, char* owner, void* url,
                              long urlLength, PDFXStreamMode mode,
                              _t_PDFXStreamClientData** outStream);
    // Returns the number of bytes taken.
    long (*shimStreamPushData)(_t_PDFXStreamClientData* stream, void* data, long offset,
                               unsigned long length);
    int32_t (*shimStreamClose)(_t_PDFXStreamClientData* stream, long reason);
    int32_t (*shimProcess)(_t_PDFXInstanceClientData* instance, char* name, void* data,
                           long length, void* related, long* relatedLength);
    int32_t (*shimClose)(_t_PDFXInstanceClientData* instance, long reason);
    PDFXAllocProc alloc;
    PDFXFreeProc free;
    int32_t (*shimRequestStatusInfo)(_t_PDFXInstanceClientData* instance, void** data,
                                     unsigned long* length);
    int32_t (*shimPostMessage)(_t_PDFXInstanceClientData* instance,
                               const _t_PDFXPostMessageInfo* message, unsigned long* result);
    int32_t (*shimPostError)(_t_PDFXInstanceClientData* instance,
                             const _t_PDFXPostErrorInfo* error, unsigned long* result);
};

// Context and instances.
uint32_t PDFXVersion();
int32_t PDFXInit(_t_PDFXContext** outContext, const _t_PDFXCallBacks* callbacks,
                 _t_PDFXPlatformData* platData);
// An instance handling a viewer message is closed, and the context freed,
// once the outermost handler has returned.
void PDFXTerm(_t_PDFXContext* context);
int32_t PDFXInstanceCreate(_t_PDFXContext* context, _t_PDFXInstanceClientData* clientData,
                           _t_PDFXInstance** outInstance);
// From inside a handler of the instance's own viewer message, the instance
// goes when the outermost handler has returned; the call answers 0 and no
// later callback carries its client data.
int32_t PDFXInstanceDestroy(_t_PDFXInstance* instance);
void PDFXInstanceWillClose(_t_PDFXInstance* instance);

// Streams.
int32_t PDFXInstanceStreamOpen(_t_PDFXInstance* instance, _t_PDFXStreamClientData* clientData,
                               const char* owner, const void* url, unsigned long urlLength,
                               long length, PDFXStreamMode mode, _t_PDFXStream** outStream);
int32_t PDFXStreamPushData(_t_PDFXStream* stream, long length, const void* data, long offset,
                           unsigned long dataLength);
int32_t PDFXStreamPushError(_t_PDFXStream* stream, long length, unsigned long error, long offset);
// The one-way senders send also while the instance handles a viewer
// message; the requests (a command with a result, menu information, view
// definitions, script messages, will-close) are refused then with kPDFXErrBusy.
int32_t PDFXStreamPushErrorAsync(_t_PDFXStream* stream, long length, unsigned long error,
                                 long offset);
int32_t PDFXStreamClose(_t_PDFXStream* stream, long reason);
// Bytes sent on the instance's connection that the viewer has not taken yet.
uint32_t PDFXInstancePendingBytes(const _t_PDFXInstance* instance);

// Files.
int32_t PDFXInstanceFileOpen(_t_PDFXInstance* instance, const char* owner, const void* path,
                             unsigned long pathLength, const void* url, unsigned long urlLength,
                             const char* pathType, const char* fileSystem);
int32_t PDFXInstanceFileOpenLocal(_t_PDFXInstance* instance, const char* owner, const void* path,
                                  unsigned long pathLength, const void* url,
                                  unsigned long urlLength, const char* pathType,
                                  const char* fileSystem);

// Window. viewName must fit 63 characters and its NUL.
int32_t PDFXInstanceOpenWindow(_t_PDFXInstance* instance, uint32_t window, const char* viewName,
                               const _t_PDFXRect* rect);
int32_t PDFXInstanceSetWindowSize(_t_PDFXInstance* instance, const _t_PDFXRect* rect,
                                  const _t_PDFXRect* clip);

// Commands.
int32_t PDFXInstanceDoCommand(_t_PDFXInstance* instance, const char* name, const void* data,
                              unsigned long length, uint16_t flag);
// With a result pointer: a request; *result gets the viewer's answer.
int32_t PDFXInstanceDoCommandReturn(_t_PDFXInstance* instance, const char* name,
                                    const void* data, unsigned long length, uint16_t flag,
                                    unsigned long* result);

// Menu information and view definitions. The blocks handed out come from the
// table's alloc; the caller releases them with its free.
int32_t PDFXInstanceRequestMenuInfo(_t_PDFXInstance* instance, void** outData,
                                    unsigned long* outLength);
int32_t PDFXInstanceGetDocViewDef(_t_PDFXInstance* instance, void** outData,
                                  unsigned long* outLength);
enum : uint32_t {
    kPDFXDocViewDefSize = 76,
};
int32_t PDFXInstanceSetDocViewDef(_t_PDFXInstance* instance, const void* data,
                                  unsigned long length);

// Script messages and errors; on 0, *result holds the viewer's verdict.
int32_t PDFXInstancePostMessage(_t_PDFXInstance* instance, const _t_PDFXPostMessageInfo* message,
                                unsigned long* result);
int32_t PDFXInstancePostError(_t_PDFXInstance* instance, const _t_PDFXPostErrorInfo* error,
                              unsigned long* result);
const char* PDFXErrorStringFromScriptMessageErrorCode(short code);
