// Started in place of the viewer: reports on its progress pipe (descriptor 3)
// every descriptor it was given, as "1 probe <fd>:<r|w|rw>:<target> ...", then
// refuses to start ("500 ...") and exits.
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main()
{
    std::string line = "1 probe";
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        int fd = std::stoi(entry->d_name);
        if (fd == dirfd(dir))
            continue;
        int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
        char target[512];
        ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        line += " " + std::to_string(fd) + ":" + (mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw") + ":" +
                std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    }
    closedir(dir);
    line += "\n500 probe done\n";
    return write(3, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
