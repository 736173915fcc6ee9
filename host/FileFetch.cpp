// Local documents for the host's streams.
#include "FileFetch.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Host.h"

namespace tavohost {
namespace {

// Turns file URLs into local paths, reads regular files by offset, and picks a MIME type by file
// extension. A caller tests the URL, has fileURLPath decode it, and opens the path with a
// LocalFile, which owns the descriptor until it is closed, reopened or destroyed. readWholeFile
// wraps these reads in a loop.
bool hasScheme(const std::string& url, const char* scheme) {
  std::size_t n = std::strlen(scheme);
  return url.size() >= n && strncasecmp(url.c_str(), scheme, n) == 0;
}

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool isFileURL(const std::string& url) { return hasScheme(url, "file:"); }

bool isHttpURL(const std::string& url) {
  return hasScheme(url, "http://") || hasScheme(url, "https://");
}

bool fileURLPath(const std::string& url, std::string* path) {
  if (!isFileURL(url)) return false;
  std::string rest = url.substr(5);
  std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  if (rest.compare(0, 2, "//") == 0) {
    std::size_t slash = rest.find('/', 2);
    if (slash == std::string::npos) return false;
    std::string authority = lower(rest.substr(2, slash - 2));
    if (!authority.empty() && authority != "localhost") return false;
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return false;
  std::string decoded = percentDecode(rest);
  // A decoded NUL would end the path early at c_str() and open another file.
  if (decoded.find('\0') != std::string::npos) return false;
  *path = decoded;
  return true;
}

LocalFile::~LocalFile() { close(); }

void LocalFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LocalFile::open(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + ": not a regular file";
    return false;
  }
  // The previous file is closed only now, so a failed open leaves it in use.
  close();
  fd_ = fd;
  path_ = path;
  size_ = st.st_size;
  modified_ = st.st_mtime;
  return true;
}

// Appends up to max bytes to out and returns their number, 0 at the end of the file or -1. On
// failure out gets its old length back.
long LocalFile::read(int64_t offset, std::size_t max, std::string* out) const {
  if (fd_ < 0 || offset < 0) return -1;
  std::size_t old = out->size();
  out->resize(old + max);
  ssize_t n;
  do {
    n = ::pread(fd_, &(*out)[old], max, offset);
  } while (n < 0 && errno == EINTR);
  out->resize(old + (n > 0 ? std::size_t(n) : 0));
  return n < 0 ? -1 : long(n);
}

bool readWholeFile(const std::string& path, std::string* out, std::string* error) {
  LocalFile file;
  if (!file.open(path, error)) return false;
  out->clear();
  for (;;) {
    // out was cleared, so its size is also the next offset.
    long n = file.read(int64_t(out->size()), 65536, out);
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
  }
}

std::string mimeTypeForName(const std::string& name, const char* description) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, not an extension.
  if (!description || dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string ext = lower(name.substr(dot + 1));
  std::string all = description;
  std::size_t at = 0;
  // Entries have the form type:extensions:text, separated by semicolons. For a.PDF, the entry
  // application/pdf:pdf,fdf:Document matches on pdf and gives application/pdf.
  while (at <= all.size()) {
    std::size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(at, end - at);
    at = end + 1;
    std::size_t c1 = entry.find(':');
    if (c1 == std::string::npos) continue;
    std::size_t c2 = entry.find(':', c1 + 1);
    std::string exts = lower(entry.substr(c1 + 1, c2 == std::string::npos ? std::string::npos
                                                                          : c2 - c1 - 1));
    std::size_t e = 0;
    while (e <= exts.size()) {
      std::size_t comma = exts.find(',', e);
      if (comma == std::string::npos) comma = exts.size();
      std::string one = exts.substr(e, comma - e);
      while (!one.empty() && one.front() == ' ') one.erase(0, 1);
      while (!one.empty() && one.back() == ' ') one.pop_back();
      if (one == ext) {
        std::string type = entry.substr(0, c1);
        while (!type.empty() && type.front() == ' ') type.erase(0, 1);
        return type;
      }
      e = comma + 1;
    }
  }
  return "";
}

}  // namespace tavohost
