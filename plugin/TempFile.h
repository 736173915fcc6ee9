// Temporary files behind uploads, recovered streams and file streams.
#pragma once
#include <cstddef>
#include <cstdio>

// Reserved path that stands for an anonymous temporary file.
extern const char kAnonymousTempPath[];

// A fresh, private (0600) temporary file, kept until TempFileReleasePath;
// the heap path (malloc) belongs to the caller. Null when none can be made.
char* TempFileGetPath();
// Removes the file; 0 or -1. The path string is not freed.
int TempFileReleasePath(const char* path);
// Opens for reading and writing (created or truncated), never through a link;
// kAnonymousTempPath gives an unnamed file. Close-on-exec either way.
FILE* TempFileOpen(const char* path);
void TempFileClose(FILE* file);
// Closes *file, removes the file at *path and frees the path; both become
// null (either may be null already).
void TempFileDiscard(FILE** file, char** path);
int TempFileSetPos(FILE* file, long offset);
size_t TempFileRead(FILE* file, void* buffer, size_t count);
size_t TempFileWrite(FILE* file, const void* buffer, size_t count);
// 0 when the whole source was copied to the destination, 1 otherwise.
int TempFileCopy(const char* destination, const char* source);
