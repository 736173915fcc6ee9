// Unix-domain socket and directory helpers.
#pragma once
#include <string>

// Largest socket path: the whole sun_path field, without a terminating NUL.
constexpr size_t kMaxSocketPath = 108;

// A non-blocking listening socket bound at `path` (mode 0600). Refuses a path
// that exists already (bind never follows a link) or that does not fit.
int ListenUnix(const std::string& path, std::string& why);
// Accepts one connection as a non-blocking, close-on-exec descriptor, or -1.
int AcceptUnix(int listenFd);

// True when `dir` is a directory itself (not a link), owned by this user and
// writable by nobody else.
bool IsPrivateDir(const std::string& dir, std::string& why);
std::string DirName(const std::string& path);

// Writes all of `data` to a blocking or non-blocking descriptor, retrying on
// EINTR and EAGAIN; false on any other failure. Used for short lines only.
bool WriteAll(int fd, const std::string& data);
