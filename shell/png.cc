/*
 * Turns PNG bytes into width, height and RGBA pixels through libpng's simplified API, passing on
 * libpng's own message when a read fails.
 */
#include <png.h>

#include <cstring>

#include "shell/app.h"

namespace shell {

base::Result<Image> decode_png(std::string_view png_bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size())) {
    std::string text = image.message;
    png_image_free(&image);
    return base::fail(text);
  }
  // The format must be set before PNG_IMAGE_SIZE, which counts by it: 2 by 3 pixels take 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  Image decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
    std::string text = image.message;
    png_image_free(&image);
    return base::fail(text);
  }
  return decoded;
}

}  // namespace shell
