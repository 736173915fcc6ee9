/*
 * Makes, opens, copies and removes temporary files, either named ones in /tmp or nameless ones, as
 * stdio streams. TempFileGetPath leaves an empty file on disk to keep its name taken, TempFileOpen
 * later opens that path, and TempFileDiscard ends both stream and file. The seek, read and write
 * helpers take a null stream and answer 0.
 */
#include "TempFile.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char kAnonymousTempPath[] = "@@@TEMPPATH@@";

namespace {

const char kTemplate[] = "/tmp/tmpqvXXXXXX";

// An unnamed file for reading and writing, like tmpfile() but close-on-exec.
FILE* AnonymousFile()
{
    // O_EXCL beside O_TMPFILE keeps the file from being linked to a name later.
    int fd = open("/tmp", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {  // a file system without O_TMPFILE: a name removed at once
        char path[sizeof kTemplate];
        memcpy(path, kTemplate, sizeof kTemplate);
        fd = mkostemp(path, O_CLOEXEC);
        if (fd >= 0)
            unlink(path);
    }
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "w+b");
    if (!file)
        close(fd);
    return file;
}

}  // namespace

char* TempFileGetPath()
{
    // The template takes 17 bytes: 16 characters and the NUL.
    char* path = static_cast<char*>(malloc(20));
    if (!path)
        return nullptr;
    memcpy(path, kTemplate, sizeof kTemplate);
    int fd = mkstemp(path);  // created 0600; the file itself holds the name
    if (fd < 0) {
        free(path);
        return nullptr;
    }
    close(fd);
    return path;
}

int TempFileReleasePath(const char* path)
{
    return unlink(path) == 0 ? 0 : -1;
}

FILE* TempFileOpen(const char* path)
{
    if (strcmp(path, kAnonymousTempPath) == 0)
        return AnonymousFile();
    // A failed open or fdopen uses up one attempt, and the next follows without a pause.
    for (int attempt = 0; attempt < 202; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        if (FILE* file = fdopen(fd, "w+b"))
            return file;
        // A failed fdopen has not taken over the descriptor.
        close(fd);
    }
    return nullptr;
}

void TempFileClose(FILE* file)
{
    if (file)
        fclose(file);
}

void TempFileDiscard(FILE** file, char** path)
{
    TempFileClose(*file);
    *file = nullptr;
    if (*path) {
        // The file is removed first, as that still needs the string.
        TempFileReleasePath(*path);
        free(*path);
    }
    *path = nullptr;
}

int TempFileSetPos(FILE* file, long offset)
{
    return file ? fseek(file, offset, SEEK_SET) : 0;
}

size_t TempFileRead(FILE* file, void* buffer, size_t count)
{
    return file ? fread(buffer, 1, count, file) : 0;
}

size_t TempFileWrite(FILE* file, const void* buffer, size_t count)
{
    return file ? fwrite(buffer, 1, count, file) : 0;
}

// The result stays 1 until the remaining count reaches 0. A source of 2500 bytes goes over as
// 1024, 1024 and 452; an empty one skips the loop and succeeds.
int TempFileCopy(const char* destination, const char* source)
{
    FILE* in = fopen(source, "rb");
    FILE* out = fopen(destination, "wb");
    int result = 1;
    if (in && out && fseek(in, 0, SEEK_END) == 0) {
        long remaining = ftell(in);
        if (remaining >= 0 && fseek(in, 0, SEEK_SET) == 0) {
            char chunk[1024];
            while (remaining > 0) {
                size_t got = TempFileRead(in, chunk, sizeof chunk);
                // Also ends the loop when the source yields nothing more before its measured
                // length, since writing 0 bytes returns 0.
                if (TempFileWrite(out, chunk, got) == 0)
                    break;
                remaining -= static_cast<long>(got);
            }
            result = remaining > 0 ? 1 : 0;
        }
    }
    if (in)
        fclose(in);
    if (out)
        fclose(out);
    return result;
}
