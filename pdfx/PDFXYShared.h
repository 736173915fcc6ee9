// Script messages and errors on the wire, both ways: "PSMG" {count} with one
// "PSTR" per string, answered by "PMRS"; "PSER" {code} "PSEC" {count} with one
// "PEST" per string, answered by "PERS". These functions know nothing of
// instances: they get a connection or a message and the allocator pair.
#pragma once

#include "PDFX.h"

// Called with the received message or error; stores the verdict in *result
// and returns 0, or fails (then no reply goes back).
typedef int32_t (*PDFXReceivedMessageProc)(const _t_PDFXPostMessageInfo* message,
                                           unsigned long* result, void* userData);
typedef int32_t (*PDFXReceivedErrorProc)(const _t_PDFXPostErrorInfo* error,
                                         unsigned long* result, void* userData);

// Sends the request and waits; on 0 the viewer's verdict is in *result.
int32_t PostMessageHelper(_t_TCConnection* conn, PDFXAllocProc alloc, PDFXFreeProc free,
                          const _t_PDFXPostMessageInfo* message, unsigned long* result);
int32_t PostErrorHelper(_t_TCConnection* conn, PDFXAllocProc alloc, PDFXFreeProc free,
                        const _t_PDFXPostErrorInfo* error, unsigned long* result);

// Serves a request of the viewer: the strings are copied out for the call of
// `callback` and released after it; its verdict is appended to `reply`.
int32_t ReceivedPostMessageHelper(PDFXAllocProc alloc, PDFXFreeProc free, _t_TCMessage* message,
                                  _t_TCMessage* reply, PDFXReceivedMessageProc callback,
                                  void* userData);
int32_t ReceivedPostErrorHelper(PDFXAllocProc alloc, PDFXFreeProc free, _t_TCMessage* message,
                                _t_TCMessage* reply, PDFXReceivedErrorProc callback,
                                void* userData);

// Copies `count` string parts of `type`, from part `firstPart` (1-based) on,
// into one block, and makes an array of pointers into it. Each part must be a
// non-empty run of whole UTF-16 units ending in a 0 unit. On 0 the caller
// releases *outStrings and *outBlock with `free`.
int32_t extractStringsHelper(PDFXAllocProc alloc, PDFXFreeProc free, _t_TCMessage* message,
                             long count, unsigned long type, unsigned long firstPart,
                             unsigned short*** outStrings, unsigned short** outBlock);
