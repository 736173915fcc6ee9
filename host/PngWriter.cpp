/*
 * Writes an RGB image to disk as a PNG without compressing it. writePng() checks the size, puts a
 * filter byte before each row, and has zlibStored() wrap the rows in a zlib stream; chunk() then
 * frames each part with its length and checksum. The whole file is assembled in memory, so nothing
 * is opened until the image is complete.
 */
#include "PngWriter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tavohost {
namespace {

// Table-driven CRC-32, a byte at a time. The inversion on entry and exit lets a previous result be
// passed as crc to continue over more data.
uint32_t crc32(const unsigned char* data, std::size_t length, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(v >> shift));
}

void chunk(std::vector<unsigned char>& out, const char type[4],
           const std::vector<unsigned char>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so it starts after the length
  // field.
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(&out[start], out.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<unsigned char> zlibStored(const std::vector<unsigned char>& raw) {
  std::vector<unsigned char> z = {0x78, 0x01};
  std::size_t pos = 0;
  // The body runs once even for empty input, since a deflate stream needs a final block.
  do {
    // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465. The
    // length goes low byte first, followed by its complement.
    std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<unsigned char>(n & 0xFF));
    z.push_back(static_cast<unsigned char>(n >> 8));
    z.push_back(static_cast<unsigned char>(~n & 0xFF));
    z.push_back(static_cast<unsigned char>((~n >> 8) & 0xFF));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed bytes, which ends a zlib stream, high byte first.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, b << 16 | a);
  return z;
}

}  // namespace

bool writePng(const std::string& path, unsigned width, unsigned height,
              const std::vector<unsigned char>& rgb, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Widening to size_t before multiplying avoids wrapping in unsigned arithmetic where size_t is
  // wider.
  if (width == 0 || height == 0 || rgb.size() != std::size_t(width) * height * 3)
    return fail("bad image size");
  std::vector<unsigned char> raw;
  // One filter byte per row: a 2 by 2 image needs (2 * 3 + 1) * 2 = 14 bytes.
  raw.reserve((std::size_t(width) * 3 + 1) * height);
  for (unsigned row = 0; row < height; ++row) {
    raw.push_back(0);  // filter: none
    auto begin = rgb.begin() + std::size_t(row) * width * 3;
    raw.insert(raw.end(), begin, begin + std::size_t(width) * 3);
  }
  std::vector<unsigned char> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", {});
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return fail("cannot write " + path);
  if (std::fwrite(png.data(), 1, png.size(), file.get()) != png.size())
    return fail("cannot write " + path);
  // Buffered bytes may fail to reach the disk only at closing, so the result is checked. release()
  // keeps the smart pointer from closing the file a second time.
  if (std::fclose(file.release()) != 0) return fail("cannot write " + path);
  return true;
}

}  // namespace tavohost
