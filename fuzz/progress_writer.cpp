// A viewer for the progress-line harness: writes the file named by
// TAVOFUZZ_PROGRESS to its progress pipe (descriptor 3) in one write, then
// closes the pipe unless TAVOFUZZ_PROGRESS_KEEP is set, and runs until its
// exit pipe (descriptor 4) ends, as a viewer does.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main()
{
    const char* path = getenv("TAVOFUZZ_PROGRESS");
    FILE* in = path ? fopen(path, "rb") : nullptr;
    if (!in)
        return 1;
    char bytes[8192];
    const size_t count = fread(bytes, 1, sizeof bytes, in);
    fclose(in);
    if (count > 0 && write(3, bytes, count) != static_cast<ssize_t>(count))
        return 1;
    if (!getenv("TAVOFUZZ_PROGRESS_KEEP"))
        close(3);
    char c;
    while (read(4, &c, 1) > 0) {
    }
    return 0;
}
