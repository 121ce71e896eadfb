/*
 * Encodes text as a QR code and draws it as a square grayscale PNG held in a string. The QR
 * library gives a grid of modules, which is scaled to kQRImageSize one pixel row at a time, while
 * libpng appends its output to the string through appendPng.
 */
#include "httpapi/qr_png.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>
#include <qrencode.h>

namespace kivo::httpapi {
namespace {

constexpr int kQuietModules = 4;

struct QRCodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

void appendPng(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

void flushPng(png_structp) {}

}  // namespace

Result<std::string> EncodeQRPng(std::string_view text) {
  std::string data(text);
  // The failure branch reads the reason from errno, so a value left by an earlier call must be
  // cleared first.
  errno = 0;
  std::unique_ptr<QRcode, QRCodeFree> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                        QR_ECLEVEL_M));
  if (!code) {
    if (errno == ERANGE) return Error::New("content too long to encode");
    return Error::New(std::string("qr encoding failed: ") + std::strerror(errno ? errno : EINVAL));
  }
  // The quiet zone lies on both sides: a code 21 modules wide counts as 29.
  const int modules = code->width + 2 * kQuietModules;
  // Each pixel takes the module it falls in, so the code fills the image
  // whatever the version; modules differ by at most one pixel in size.
  std::vector<unsigned char> row(kQRImageSize);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Error::New("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error::New("png: cannot create header");
  }
  // libpng reports a failure by jumping back to here. The row and out objects are built before
  // this point and the drawing loop creates nothing with a destructor, so the jump skips no
  // cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::New("png: encoding failed");
  }
  png_set_write_fn(png, &out, appendPng, flushPng);
  png_set_IHDR(png, info, kQRImageSize, kQRImageSize, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kQRImageSize; ++y) {
    // y = 0 gives -4, a row of the quiet zone; the code itself begins once y * modules /
    // kQRImageSize reaches 4.
    const int my = y * modules / kQRImageSize - kQuietModules;
    for (int x = 0; x < kQRImageSize; ++x) {
      const int mx = x * modules / kQRImageSize - kQuietModules;
      bool dark = my >= 0 && mx >= 0 && my < code->width && mx < code->width &&
                  (code->data[my * code->width + mx] & 1);
      row[x] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace kivo::httpapi
