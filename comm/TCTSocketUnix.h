// Unix-domain socket operations of the TCT transport.
#pragma once

#include <sys/un.h>

// Fills a zeroed AF_UNIX address with `path` (a path of exactly the size of
// the path field is stored without a terminating NUL). Returns the address
// length for connect/bind, or -1 when the path does not fit.
int BuildUnixSockAddr(struct sockaddr_un* addr, const char* path);

// Makes O_NONBLOCK the only file status flag of fd.
void SetNonBlock(int fd);
// Raises the send buffer to 65536 bytes, halving the wish on ENOBUFS.
void SetSndBufSize(int fd);
// 1 when errnum means "would block", else 0.
int TCTSocketIsBlocked(int errnum);
// 1 when the process at the other end of a connected Unix socket runs with
// our effective uid, else 0.
int TCTSocketPeerIsOwnUser(int fd);

// Blocking connect to `path`; on success the socket is non-blocking, its
// send buffer raised, and its peer checked to be of our own user. Returns the
// descriptor, or -1 with *errOut set (1: the path does not fit; EACCES: the
// peer is another user's process; else errno).
int TCTSocketConnect(const char* path, int* errOut);
