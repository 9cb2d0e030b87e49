/*
 * Decodes PNG bytes through a GdkPixbuf loader into 8-bit RGBA rows with no gaps between them. Any
 * failure gives an empty optional, with no reason attached.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "tarvel/host/icon.hpp"

namespace tarvel::host {

std::optional<Icon> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != FALSE;
  // Closed even after a failed write, as a loader must be closed before its last reference goes.
  // Closing also reports truncated data.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Icon> icon;
  if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    // Always a new pixbuf with four channels, opaque where the source had no alpha, so it needs
    // its own unref.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (rgba != nullptr) {
      Icon out;
      out.width = gdk_pixbuf_get_width(rgba);
      out.height = gdk_pixbuf_get_height(rgba);
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
      const auto row_bytes = static_cast<std::size_t>(out.width) * 4;
      out.rgba.resize(row_bytes * static_cast<std::size_t>(out.height));
      // Rows in the pixbuf lie `stride` bytes apart, which may exceed `row_bytes`. At width 3, row
      // 2 goes to offset 24.
      for (int y = 0; y < out.height; ++y) {
        std::memcpy(out.rgba.data() + row_bytes * static_cast<std::size_t>(y),
                    pixels + static_cast<std::ptrdiff_t>(stride) * y, row_bytes);
      }
      icon = std::move(out);
      g_object_unref(rgba);
    }
  }
  // The loader owns `pixbuf`, so it is released only after the copy.
  g_object_unref(loader);
  return icon;
}

}  // namespace tarvel::host
