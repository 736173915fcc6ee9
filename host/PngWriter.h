// A small PNG writer (8-bit RGB, stored deflate blocks): no image library needed.
#pragma once

#include <string>
#include <vector>

namespace tavohost {

// rgb holds width * height * 3 bytes, rows top to bottom.
bool writePng(const std::string& path, unsigned width, unsigned height,
              const std::vector<unsigned char>& rgb, std::string* error);

}  // namespace tavohost
