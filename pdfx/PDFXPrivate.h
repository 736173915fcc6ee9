// Records of the PDFX layer and the operations its files share.
#pragma once

#include "PDFX.h"

struct _t_PDFXContext {
    _t_PDFXInstance* instances;  // new instances at the tail
    _t_PDFXCallBacks callbacks;
    _t_TCContext* tcContext;
    _t_TCCallbacks tcCallbacks;  // userData is set to each new instance before TCOpen
    // PDFXTerm: 1 while it closes the instances; 2 once it has returned with
    // instances still in a dispatch, the last of which ends the context.
    uint16_t terminating;
};

struct _t_PDFXInstance {
    _t_PDFXInstance* next;
    _t_PDFXContext* ctx;  // set once "NEW " went out; null marks an incomplete instance
    _t_PDFXStream* streams;
    _t_PDFXInstanceClientData* clientData;
    _t_PDFXCallBacks callbacks;  // the instance's own copy
    _t_TCConnection* conn;       // null once closed or lost
    uint16_t isClosed;
    uint16_t closeConfirmed;
    // Viewer messages being handled on the instance: its dispatches on the
    // stack, nested when a handler's call to the browser runs the loop.
    uint16_t busy;
    uint16_t prcAfterClose;  // the one "PRC " a closed instance takes has been taken
    uint16_t willClose;      // only "READ" still reaches a handler
    // Asked for while a dispatch of the instance was on the stack, carried
    // out when the outermost one returns: the plug-in's destroy (or the
    // shutdown's), and the loss of the connection with its reason.
    uint16_t destroyPending;
    uint16_t lostPending;
    uint32_t lostReason;
};

struct _t_PDFXStream {
    _t_PDFXStream* next;
    _t_PDFXInstance* instance;
    _t_PDFXStreamClientData* clientData;
    uint32_t id;  // the stream's number on the wire
    uint32_t mode;
};

// Whether the table covers the entry at `offset` and the entry is set.
#define PDFX_ENTRY_USABLE(table, entry) \
    ((table).size > offsetof(_t_PDFXCallBacks, entry) && (table).entry != nullptr)

// Stream records (PDFXStreams.cpp).
_t_PDFXStream* FindStream(_t_PDFXInstance* instance, uint32_t id);
_t_PDFXStream* FindPDFXStream(_t_PDFXInstance* instance, _t_PDFXStreamClientData* clientData);
_t_PDFXStream* NewPDFXStream(_t_PDFXInstance* instance, uint32_t id,
                             _t_PDFXStreamClientData* clientData);
void DestroyPDFXStream(_t_PDFXStream* stream);
void DestroyAllStreams(_t_PDFXInstance* instance);

// The plug-in's side of a close: "CLSG", then the connection is closed.
void ConfirmClose(_t_PDFXInstance* instance);

// TavoComm callbacks of every connection (PDFXDispatch.cpp); userData is the
// connection's instance.
int32_t IncomingMessage(void* userData, _t_TCMessage* message);
int32_t IncomingSyncMessage(void* userData, _t_TCMessage* message, _t_TCMessage* reply);
void ConnectionClosed(void* userData, uint32_t reason);

// Unlinks an instance from its context and frees it; a context whose
// shutdown waited for it ends with it (PDFX.cpp).
void PDFXFreeInstance(_t_PDFXInstance* instance);
// The plug-in's destroy: streams, "CLSG", the connection, the record.
void PDFXDestroyInstanceNow(_t_PDFXInstance* instance);
// The loss of the connection once no dispatch of the instance is on the
// stack: the plug-in hears of its post streams and of the close, unless it
// let the instance go already, and the record is freed (PDFXDispatch.cpp).
void PDFXFinishLoss(_t_PDFXInstance* instance);

// Reads a u32 part: present only when exactly 4 bytes long.
bool PDFXReadU32(_t_TCMessage* message, uint32_t type, uint32_t* value);
// Reads the u32 of the name part (a stream id).
bool PDFXReadNameId(_t_TCMessage* message, uint32_t* id);

// Sends one-way messages (PDFXSend.cpp).
int32_t PDFXSendParts(_t_TCConnection* conn, const _t_TCPartDesc* parts, uint32_t count);
