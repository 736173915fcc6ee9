/*
 * Creates and accepts Unix-domain sockets, checks the directories they live in and writes whole
 * strings to descriptors. The functions share no state; those that take `why` fill it only when
 * they fail.
 */
#include "sockets.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int ListenUnix(const std::string& path, std::string& why)
{
    sockaddr_un addr;
    if (path.empty() || path.size() > sizeof addr.sun_path) {
        why = "socket path of " + std::to_string(path.size()) + " bytes does not fit";
        return -1;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The length counts the path bytes alone, so a path that fills sun_path with no room for a NUL
    // still binds.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // bind creates the socket file under this mask, which shuts out group and others. The mask
    // belongs to the whole process, so it is put back at once.
    mode_t oldMask = umask(077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), length);
    int bindErr = errno;
    umask(oldMask);
    if (bound != 0 || listen(fd, 16) != 0) {
        why = "cannot listen at " + path + ": " + std::strerror(bound != 0 ? bindErr : errno);
        close(fd);
        return -1;
    }
    return fd;
}

int AcceptUnix(int listenFd)
{
    return accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool IsPrivateDir(const std::string& dir, std::string& why)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        why = dir + ": " + std::strerror(errno);
        return false;
    }
    // Mode 0755 passes and 0775 does not: only the write bits of group and others count.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        why = dir + " is not a private directory";
        return false;
    }
    return true;
}

std::string DirName(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a/b" gives "/a", and "/a" gives "/" rather than an empty name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            // Waits up to 100 ms for room; the result is not needed, as the next write tells.
            poll(&p, 1, 100);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}
