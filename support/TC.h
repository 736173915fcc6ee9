// Debug trace: one line per call, written only while TAVODEBUG is set.
#pragma once
#include <cstdio>

extern FILE* gDbgFileHandle;

// The trace file the plug-in appends to.
extern const char kDebugFilePath[];

// Opens `path` for appending without following a link at that name; a file
// that is not a regular file owned by this user is refused. Null on failure.
FILE* UnixDebugOpenFile(const char* path);

void UnixDebugWriteToFile(const char* format, ...) __attribute__((format(printf, 1, 2)));
