/*
 * Opens the client end of a Unix-domain stream socket and readies it for event-driven use.
 * TCTSocketConnect runs the steps in a fixed order: build the address, connect, check the peer's
 * user, then switch to non-blocking mode and enlarge the send buffer. A failure after the socket
 * is created closes it before returning, so the caller owns a descriptor only on success.
 */
#include "TCTSocketUnix.h"

#include "TC.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int BuildUnixSockAddr(struct sockaddr_un* addr, const char* path)
{
    size_t length = strlen(path);
    if (length > sizeof addr->sun_path)
        return -1;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path, length);
    // The length covers the field offset and the path bytes without a NUL: with an offset of 2,
    // "/tmp/a" gives 8.
    return static_cast<int>(offsetof(struct sockaddr_un, sun_path) + length);
}

void SetNonBlock(int fd)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
}

void SetSndBufSize(int fd)
{
    int current = 0;
    socklen_t optionLength = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &optionLength) != 0)
        return;
    if (optionLength != 4 || current <= 0 || current >= 65536)
        return;
    int wanted = 65536;
    for (;;) {
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) == 0)
            return;
        if (errno != ENOBUFS)
            return;
        wanted /= 2;
        // A halved wish must still beat the present size: from 40000, a refused 65536 becomes
        // 32768 and the loop ends, so the buffer is never shrunk.
        if (wanted <= current)
            return;
    }
}

int TCTSocketIsBlocked(int errnum)
{
    return errnum == EAGAIN ? 1 : 0;
}

int TCTSocketPeerIsOwnUser(int fd)
{
    struct ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return 0;
    return peer.uid == geteuid() ? 1 : 0;
}

int TCTSocketConnect(const char* path, int* errOut)
{
    struct sockaddr_un addr;
    int addrLength = BuildUnixSockAddr(&addr, path);
    if (addrLength < 0) {
        UnixDebugWriteToFile("TCTSocketConnect : Error in BuildUnixSockAddr");
        *errOut = 1;
        return -1;
    }
    // Close-on-exec: no program the browser starts may keep the connection open.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errOut = errno;
        UnixDebugWriteToFile("TCTSocketConnect : Error in getting socket");
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), addrLength) != 0) {
        *errOut = errno;
        UnixDebugWriteToFile("TCTSocketConnect : Error in connect");
        close(fd);
        return -1;
    }
    // The socket lives in a directory other users may reach: only a viewer
    // running as ourselves may stand at the other end.
    if (!TCTSocketPeerIsOwnUser(fd)) {
        *errOut = EACCES;
        UnixDebugWriteToFile("TCTSocketConnect : Peer is not a process of this user");
        close(fd);
        return -1;
    }
    // Set only after connect, which could otherwise return before the connection is made and be
    // reported as a failure.
    SetNonBlock(fd);
    SetSndBufSize(fd);
    UnixDebugWriteToFile("TCTSocketConnect : Successfully created and connected on socket %d", fd);
    return fd;
}
