// Local documents: file: URLs, reading a file at offsets, and the MIME type
// of a file name from the loaded module's MIME description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavohost {

// The scheme tests ignore letter case.
bool isFileURL(const std::string& url);
bool isHttpURL(const std::string& url);  // http: or https:
// The path of "file:///path", "file:/path" or "file://localhost/path", with
// %XX escapes decoded and any query or fragment left off. False for another
// host, a relative path or an escaped NUL.
bool fileURLPath(const std::string& url, std::string* path);

// A regular file opened for reading.
class LocalFile {
 public:
  LocalFile() = default;
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // False with the reason when the path is not a readable regular file.
  bool open(const std::string& path, std::string* error);
  bool isOpen() const { return fd_ >= 0; }
  // Closes the descriptor; the path, size and time stay.
  void close();
  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  int64_t modified() const { return modified_; }  // seconds since the epoch
  // Up to `max` bytes at `offset` appended to *out; the number read, 0 at the
  // end of the file, -1 on a read error.
  long read(int64_t offset, std::size_t max, std::string* out) const;

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  int64_t modified_ = 0;
};

// The whole contents of a file; false with the reason when it cannot be read.
bool readWholeFile(const std::string& path, std::string* out, std::string* error);

// The MIME type whose extension list in `description` ("type:ext,ext:text;...")
// holds the file name's extension (any case); "" when none does.
std::string mimeTypeForName(const std::string& name, const char* description);

}  // namespace tavohost
