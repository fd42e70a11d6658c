#include "picture_file.h"

#include "png_io.h"

namespace brenvik_tool {

class PictureFormat {};
struct KeptData {};

namespace {
const PictureFormat kPng;
}

Picture::Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;
Picture::~Picture() = default;

bool read_picture(const std::string& path, Picture* picture, std::string* error) {
  picture->pixels = read_png(path, error);
  picture->format = &kPng;
  return picture->pixels != nullptr;
}

Picture plain_png_picture(std::unique_ptr<host_platform::OwnedBitmap> pixels) {
  Picture picture;
  picture.pixels = std::move(pixels);
  picture.format = &kPng;
  return picture;
}

const char* result_extension(const Picture&) { return ".png"; }

bool write_result(std::FILE* file, const Picture&, host_platform::OwnedBitmap& pixels,
                  const WriteOptions&, std::string* error) {
  return write_png(file, pixels, error);
}

}  // namespace brenvik_tool
