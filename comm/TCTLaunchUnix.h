// Viewer launch: the per-display persist record, the start of the viewer and the looks for a gone one.
#pragma once

#include <X11/Intrinsic.h>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// The transport context (TCTUnix.h). The launch reads its shell, program
// name, application context and whether it has ended, sets its socket path,
// and keeps its looks for a gone viewer in it.
struct TCTPrivate;

// Per-display record, kept in the display's resource database.
struct TCTPersistData {
    FILE* progressPipe;
    char* socketAddr;
    pid_t viewerPid;
    XtAppContext waitContext;
    int exitPipe;    // the browser's (write) end of the viewer's exit pipe; -1 when none
    pid_t lostPid;   // a forgotten viewer that had not exited yet; 0 when none
};

extern TCTPersistData* gPersistData;

// Viewer launch and the persist record.
TCTPersistData* GetPersistData(Display* display);
int32_t LaunchTavolin(TCTPrivate* context);
FILE* LaunchTavolinInternal(TCTPrivate* context, pid_t* pidOut, int* errOut);
void TerminateTavolin();
void CatchSigAlrm(int);
// A connection to the viewer was lost: looks from a short timer whether the
// viewer has gone, and if so forgets it and reaps its process (its own pid
// only), a few times until it has exited.
void TCTViewerLinkLost(TCTPrivate* context);
// Removes the context's timer of those looks and its input on the progress
// pipe (before the context is released).
void TCTStopViewerLooks(TCTPrivate* context);
// Closes every descriptor from `lowest` up; safe between fork and exec.
// close_range where the kernel and libc have it, else the walk below, else
// each number up to the descriptor limit.
void TCTCloseDescriptorsFrom(int lowest);
// The walk of /proc/self/fd alone: 0, or -1 when it cannot be read.
int TCTCloseListedDescriptorsFrom(int lowest);
// The program name as the "500 Cannot exec" line gives it (at most 255
// characters); `out` holds at least 256 bytes.
void TCTShortenExecName(const char* name, char* out);
