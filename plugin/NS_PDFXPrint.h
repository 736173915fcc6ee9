// Printing through the viewer: the "print" command record, the print FIFO an
// embedded print is copied from, and the filter on the browser's embedded
// print calls.
#pragma once

#include "NS_PDFX.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Platform part of the print record: 32 bytes, 32-bit words in host order.
struct _t_PDFXPlatformPrint {
    uint32_t size;       // 0x20
    char fifoPath[28];   // embedded: the print FIFO, NUL-terminated; full page: empty
};

// Data of the "print" command: 144 bytes, 32-bit words in host order (the
// viewer runs on the same host), the same on every pointer width.
struct _t_PDFXPrintRecord {
    uint32_t size;        // 144
    char viewClass[64];   // "HxExternalView" (full page) or "HxEmbeddedView"
    _t_PDFXPlatformPrint platform;
    uint32_t reserved1;
    uint16_t printOne;    // full page: NPFullPrint.printOne
    uint16_t reserved2;
    uint32_t window;      // embedded: the X window of the plug-in area
    int32_t left;         // embedded: the area, edges inclusive
    int32_t top;
    int32_t right;
    int32_t bottom;
    int32_t clipLeft;     // embedded: NPWindow.clipRect, widened
    int32_t clipTop;
    int32_t clipRight;
    int32_t clipBottom;
};

static_assert(sizeof(_t_PDFXPlatformPrint) == 32, "platform print part is 32 bytes");
static_assert(offsetof(_t_PDFXPrintRecord, viewClass) == 4 &&
                  offsetof(_t_PDFXPrintRecord, platform) == 68 &&
                  offsetof(_t_PDFXPrintRecord, reserved1) == 100 &&
                  offsetof(_t_PDFXPrintRecord, printOne) == 104 &&
                  offsetof(_t_PDFXPrintRecord, reserved2) == 106 &&
                  offsetof(_t_PDFXPrintRecord, window) == 108 &&
                  offsetof(_t_PDFXPrintRecord, left) == 112 &&
                  offsetof(_t_PDFXPrintRecord, bottom) == 124 &&
                  offsetof(_t_PDFXPrintRecord, clipLeft) == 128 &&
                  offsetof(_t_PDFXPrintRecord, clipBottom) == 140 &&
                  sizeof(_t_PDFXPrintRecord) == 144,
              "print record layout");

// One embedded print's copy from the FIFO into the browser's print FILE.
struct PrintInputState {
    uint8_t done;          // the copy has ended
    FILE* fp;              // the browser's print FILE
    XtAppContext context;  // the loop that serves the copy
    XtInputId inputId;     // the FIFO's input
};

// Read end of the FIFO made by the last successful embedded PrintPlatformInit;
// -1 when none. NPP_Print takes it over at once.
extern int printPipeReadFd;

// Filter state: 0 not decided yet, 1 filter embedded prints, 2 do not.
extern int printHackFlag;
enum : int { kPrintFilterUndecided = 0, kPrintFilterOn = 1, kPrintFilterOff = 2 };
// The filter state for a value of NETSCAPE_EMBED_PRINT_FIX (null: unset).
int PrintFilterFromEnvironment(const char* value);
// Whether an embedded print into fp goes on while the filter is on; counts the
// calls on a pipe in rec->printTarget and rec->printCallCount.
bool PrintFilterPasses(_t_PDFXInstanceClientData* rec, FILE* fp);

// Full page: the size only. Embedded: a private directory (mode 0700) under
// the temporary directory ($TMPDIR when it is absolute and short enough, else
// /tmp) with a FIFO (mode 0600) in it, opened for reading without blocking
// into printPipeReadFd, its path in the part. 0 on failure, leaving nothing.
uint16_t PrintPlatformInit(_t_PDFXPlatformPrint* part, NPPrint* print);
// Removes a FIFO made by PrintPlatformInit and its directory; "" is ignored.
void RemovePrintFifo(const char* fifoPath);

// Input procedure of the FIFO; client is the PrintInputState.
void PrintInputProc(XtPointer client, int* source, XtInputId* id);
