// Host::screenshot: the main shell's window as far as it lies on the screen.
#include <X11/Xutil.h>

#include <algorithm>
#include <map>

#include "Host.h"
#include "PngWriter.h"

namespace tavohost {
namespace {

// Scales the bits of `pixel` under `mask` to 0..255.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  // The mask is shifted down to its lowest set bit and the pixel by as much: with mask 0xF800 and
  // pixel 0x8000 the shift is 11, the value 16 of 31, and the result 16 * 255 / 31 = 131.
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  unsigned long value = (pixel >> shift) & mask;
  return static_cast<unsigned char>(value * 255 / mask);
}

}  // namespace

bool Host::screenshot(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  Window window = XtWindow(shell_);
  XRaiseWindow(display_, window);
  // Waits until the server has handled the raise, so that it comes before the image is read.
  XSync(display_, False);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display_, window, &attrs)) return fail("no window");
  if (attrs.map_state != IsViewable) return fail("the window is not viewable");
  int rootX = 0, rootY = 0;
  Window child;
  XTranslateCoordinates(display_, window, attrs.root, 0, 0, &rootX, &rootY, &child);
  // The part of the window on the screen, in window coordinates.
  int x0 = std::max(0, -rootX), y0 = std::max(0, -rootY);
  // XGetImage fails with BadMatch when the area leaves the screen, hence the clipping: a window
  // 300 wide at x = -40 on a screen 1024 wide gives x0 = 40, x1 = 300 and a width of 260.
  int x1 = std::min(attrs.width, WidthOfScreen(attrs.screen) - rootX);
  int y1 = std::min(attrs.height, HeightOfScreen(attrs.screen) - rootY);
  if (x1 <= x0 || y1 <= y0) return fail("the window is off the screen");
  unsigned width = unsigned(x1 - x0), height = unsigned(y1 - y0);
  int errorsBefore = xErrors_;
  XImage* image = XGetImage(display_, window, x0, y0, width, height, AllPlanes, ZPixmap);
  // The sync brings in any error of the request before xErrors_ is compared with its earlier
  // count.
  XSync(display_, False);
  if (!image || xErrors_ != errorsBefore) {
    if (image) XDestroyImage(image);
    return fail("cannot read the window's image");
  }
  Visual* visual = attrs.visual;
  bool direct = visual->c_class == TrueColor || visual->c_class == DirectColor;
  std::map<unsigned long, XColor> colors;  // colormap entries of indexed visuals
  std::vector<unsigned char> rgb;
  rgb.reserve(std::size_t(width) * height * 3);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, int(x), int(y));
      if (direct) {
        rgb.push_back(channel(pixel, visual->red_mask));
        rgb.push_back(channel(pixel, visual->green_mask));
        rgb.push_back(channel(pixel, visual->blue_mask));
        continue;
      }
      // XQueryColor asks the server each time, so each distinct pixel value is looked up once and
      // then taken from the map.
      auto it = colors.find(pixel);
      if (it == colors.end()) {
        XColor c{};
        c.pixel = pixel;
        XQueryColor(display_, attrs.colormap, &c);
        it = colors.emplace(pixel, c).first;
      }
      // XColor components have 16 bits; the high byte is kept.
      rgb.push_back(static_cast<unsigned char>(it->second.red >> 8));
      rgb.push_back(static_cast<unsigned char>(it->second.green >> 8));
      rgb.push_back(static_cast<unsigned char>(it->second.blue >> 8));
    }
  }
  XDestroyImage(image);
  return writePng(path, width, height, rgb, error);
}

}  // namespace tavohost
