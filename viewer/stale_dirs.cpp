/*
 * Marks a private socket directory with the process that made it, and removes such directories
 * once that process is gone. A process is known by its pid and its start time together, since a
 * pid can be given to a new process later. StartTimeOf supplies the start time both for the marker
 * and for the later comparison. RemoveStaleSocketDirs picks entries by prefix, and RemoveIfStale
 * verifies each one before it deletes anything.
 */
#include "stale_dirs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kMarker[] = "owner";
const char kPrefix[] = "tavoshow-";

// Field 22 of /proc/<pid>/stat; "" when no such process runs (a zombie has
// exited). A process that ends between the open and the read fails the read
// (ESRCH): no stream of the standard library here, as its buffer throws then.
std::string StartTimeOf(pid_t pid)
{
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buffer[4096];  // the whole entry comes in one read
    ssize_t length = read(fd, buffer, sizeof buffer);
    ::close(fd);
    const std::string text(buffer, size_t(std::max<ssize_t>(length, 0)));
    // The command name, field 2, stands in parentheses and may hold spaces and ')' itself, so
    // counting starts after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return "";
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The first word after the name is field 3, the state; the loop ends with field 22 in `field`.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field) || (i == 3 && field == "Z"))
            return "";
    }
    return field;
}

bool IsNumber(const std::string& text)
{
    return !text.empty() && text.size() < 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The marker of an open directory when it is ours and well formed.
bool ReadMarker(int dirFd, pid_t& pid, std::string& start, std::string& socketName)
{
    // O_NONBLOCK keeps a FIFO of this name from holding up the open; the check for a regular file
    // then turns it down.
    int fd = openat(dirFd, kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char text[512];
    ssize_t length = -1;
    // A size below the buffer's lets one read take the whole marker. In every other case length
    // stays -1 and is refused below.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size < ssize_t(sizeof text))
        length = read(fd, text, sizeof text);
    close(fd);
    if (length <= 0 || text[length - 1] != '\n')
        return false;
    // The newline is cut off so that the stream is at its end right after the fourth word; a fifth
    // word or a trailing blank then fails the eof() test.
    std::istringstream words(std::string(text, size_t(length - 1)));
    std::string name, pidText;
    if (!(words >> name >> pidText >> start >> socketName) || name != "tavoshow" || !IsNumber(pidText) ||
        !IsNumber(start) || !words.eof())
        return false;
    pid = pid_t(std::stol(pidText));
    return pid > 0 && socketName != "." && socketName != ".." && socketName != kMarker;
}

void RemoveIfStale(int parentFd, const char* name)
{
    // Checks and deletions inside go through this descriptor, so they stay with one directory even
    // if the name comes to mean another.
    int dirFd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    struct stat st;
    pid_t pid = 0;
    std::string start, socketName;
    // The order matters: ReadMarker fills pid and start before they are compared. It accepts only
    // digits as start, so the "" of a process that is gone never equals it.
    bool stale = fstat(dirFd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700 &&
                 ReadMarker(dirFd, pid, start, socketName) && StartTimeOf(pid) != start;
    if (stale) {
        struct stat sock;
        if (fstatat(dirFd, socketName.c_str(), &sock, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(sock.st_mode) &&
            sock.st_uid == geteuid())
            unlinkat(dirFd, socketName.c_str(), 0);
        unlinkat(dirFd, kMarker, 0);
        unlinkat(parentFd, name, AT_REMOVEDIR);  // fails, and keeps it, when anything else is inside
    }
    close(dirFd);
}

}  // namespace

std::string SocketDirParent()
{
    const char* tmp = getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return tmp && *tmp ? tmp : "/tmp";
}

bool WriteOwnerMarker(const std::string& dir, const std::string& socketName, std::string& why)
{
    std::string line = "tavoshow " + std::to_string(getpid()) + " " + StartTimeOf(getpid()) + " " + socketName + "\n";
    std::string path = dir + "/" + kMarker;
    // O_EXCL makes an existing marker an error instead of overwriting it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, line.data(), line.size()) == ssize_t(line.size());
    if (!written)
        why = "cannot write " + path + ": " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return written;
}

void RemoveOwnerMarker(const std::string& dir)
{
    unlink((dir + "/" + kMarker).c_str());
}

void RemoveStaleSocketDirs(const std::string& parent)
{
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return;
    // closedir also closes the descriptor the list was made from, so the list gets a duplicate and
    // parentFd stays open for RemoveIfStale.
    int listFd = dup(parentFd);
    DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!list && listFd >= 0)
        close(listFd);
    while (list) {
        dirent* entry = readdir(list);
        if (!entry)
            break;
        // sizeof counts the NUL, hence the - 1: the first 9 characters are compared.
        if (strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) == 0)
            RemoveIfStale(parentFd, entry->d_name);
    }
    if (list)
        closedir(list);
    close(parentFd);
}
