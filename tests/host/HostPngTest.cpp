// The PNG writer and the host's screenshot, read back by ImageMagick.
#include <fstream>

#include "HostFixture.h"
#include "PngWriter.h"
#include "ProcessRunner.h"

namespace {

// Width and height from a PNG file's header; false when it is no PNG.
bool pngSize(const std::string& path, unsigned* width, unsigned* height) {
  std::ifstream in(path, std::ios::binary);
  // These 24 bytes are the 8-byte signature, the 4-byte length and the 4-byte type of the first
  // chunk, then width and height at offsets 16 and 20.
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!std::equal(signature, signature + 8, head) || std::string(head + 12, head + 16) != "IHDR")
    return false;
  // PNG stores numbers with the high byte first, so 00 00 00 A0 is 160. Each byte is made unsigned
  // before the shift, because a byte of 0x80 or more shifted by 24 would overflow an int.
  auto be32 = [&](int at) {
    return unsigned(head[at]) << 24 | unsigned(head[at + 1]) << 16 | unsigned(head[at + 2]) << 8 |
           unsigned(head[at + 3]);
  };
  *width = be32(16);
  *height = be32(20);
  return true;
}

class ScreenshotTest : public BareHostTest {
 protected:
  // The shell gets a known size, from which the tests below work out the size of the picture.
  tavohost::HostOptions hostOptions() override {
    tavohost::HostOptions o;
    o.width = 160;
    o.height = 120;
    return o;
  }
};

}  // namespace

TEST(PngWriter, WritesPixelsThatADecoderReadsBack) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.path() + "/pixels.png";
  // Two rows of two pixels: red and green, then blue and a dark mixed colour whose three unequal
  // values would show swapped channels.
  std::vector<unsigned char> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  std::string error;
  ASSERT_TRUE(tavohost::writePng(path, 2, 2, rgb, &error)) << error;
  // The decoder writes bare RGB samples to its output, one byte each at depth 8, so they can be
  // compared with the input directly.
  ProcessResult r = runProcess({"/usr/bin/convert", path, "-depth", "8", "rgb:-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::vector<unsigned char>(r.out.begin(), r.out.end()), rgb);
}

TEST(PngWriter, SpansSeveralStoredBlocks) {
  TempDir dir;
  std::string path = dir.path() + "/large.png";
  // A row is 900 bytes plus one filter byte, so 100 rows make 90100 bytes. A stored deflate block
  // holds at most 65535, so at least two are needed.
  const unsigned width = 300, height = 100;  // more than 65535 bytes of image data
  std::vector<unsigned char> rgb(width * height * 3);
  // Neighbouring bytes differ, so a byte lost or doubled where two blocks meet would shift the
  // rest and be noticed.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
  ASSERT_TRUE(tavohost::writePng(path, width, height, rgb, nullptr));
  ProcessResult r = runProcess({"/usr/bin/convert", path, "-depth", "8", "rgb:-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::vector<unsigned char>(r.out.begin(), r.out.end()) == rgb);
}

TEST(PngWriter, RefusesAMismatchedBuffer) {
  std::string error;
  // Two by two pixels need 12 bytes and the buffer has 5. The writer must refuse by the size alone
  // instead of reading past the end.
  EXPECT_FALSE(tavohost::writePng("/tmp/unused.png", 2, 2, std::vector<unsigned char>(5), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ScreenshotTest, WritesTheShellWindow) {
  TempDir dir;
  std::string path = dir.path() + "/shot.png";
  std::string error;
  ASSERT_TRUE(host->screenshot(path, &error)) << error;
  unsigned width = 0, height = 0;
  ASSERT_TRUE(pngSize(path, &width, &height));
  EXPECT_EQ(width, 160u);
  EXPECT_EQ(height, 120u);
}

TEST_F(ScreenshotTest, TakesOnlyThePartOnTheScreen) {
  // Moving the shell up and left pushes 50 columns and 40 rows off the screen. What remains is 160
  // - 50 = 110 by 120 - 40 = 80, and the picture must shrink to that, as off-screen pixels cannot
  // be read.
  host->moveShell(host->shell(), -50, -40);
  TempDir dir;
  std::string path = dir.path() + "/part.png";
  std::string error;
  ASSERT_TRUE(host->screenshot(path, &error)) << error;
  unsigned width = 0, height = 0;
  ASSERT_TRUE(pngSize(path, &width, &height));
  EXPECT_EQ(width, 110u);
  EXPECT_EQ(height, 80u);
}

TEST_F(ScreenshotTest, ReportsAnUnwritablePath) {
  std::string error;
  EXPECT_FALSE(host->screenshot("/nonexistent-dir/shot.png", &error));
  EXPECT_NE(error.find("/nonexistent-dir/shot.png"), std::string::npos) << error;
}
