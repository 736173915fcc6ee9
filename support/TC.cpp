/*
 * Appends formatted lines to a shared stdio handle that stays open between calls; until that
 * handle is set, writes do nothing.
 */
#include "TC.h"

#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* gDbgFileHandle = nullptr;
const char kDebugFilePath[] = "/tmp/npduromessages";

FILE* UnixDebugOpenFile(const char* path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Testing the open descriptor, not the path, ensures the file examined is the one written to.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    // O_NONBLOCK kept the open from hanging on a FIFO; this call clears it for the writes.
    fcntl(fd, F_SETFL, O_APPEND);
    FILE* file = fdopen(fd, "a");
    if (!file)
        close(fd);
    return file;
}

void UnixDebugWriteToFile(const char* format, ...)
{
    // Without a file the formatted line would go nowhere.
    if (!gDbgFileHandle || !getenv("TAVODEBUG"))
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);  // longer text is cut at 511 characters
    va_end(args);
    fputs(line, gDbgFileHandle);
    fputs("\n", gDbgFileHandle);
    fflush(gDbgFileHandle);
}
