// HEIC and AVIF as formats: their sniffing by the ftyp box's brands and
// their writers' memory, without libheif; reading and writing go to the
// HEIF codec (heif_codec.h), which the tool loads as a module the first
// time a HEIF file is read or written, and the tests and fuzzers link
// (BRENVIK_HEIF_LINKED).
#ifndef BRENVIK_HEIF_LINKED
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "heif_codec.h"
#include "picture_format.h"

namespace brenvik_tool {
namespace {

// The ftyp box's brands, as far as `size` bytes hold them.
enum class Flavour { kNone, kHeic, kAvif };

bool is_brand(const uint8_t* p, const char* brand) { return std::memcmp(p, brand, 4) == 0; }

bool is_heic_brand(const uint8_t* p) {
  for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"}) {
    if (is_brand(p, brand)) return true;
  }
  return false;
}
bool is_avif_brand(const uint8_t* p) { return is_brand(p, "avif") || is_brand(p, "avis"); }
bool is_generic_brand(const uint8_t* p) {
  return is_brand(p, "mif1") || is_brand(p, "msf1") || is_brand(p, "miaf") || is_brand(p, "mif2");
}

// The major brand decides; a generic one (mif1: "some HEIF") leaves it to
// the compatible brands, and a HEIF that names no codec is taken for HEIC.
Flavour flavour_of(const uint8_t* start, size_t size) {
  if (size < 16 || !is_brand(start + 4, "ftyp")) return Flavour::kNone;
  const uint32_t box = uint32_t{start[0]} << 24 | uint32_t{start[1]} << 16 |
                       uint32_t{start[2]} << 8 | start[3];
  if (box < 16) return Flavour::kNone;
  const uint8_t* major = start + 8;
  if (is_heic_brand(major)) return Flavour::kHeic;
  if (is_avif_brand(major)) return Flavour::kAvif;
  bool generic = is_generic_brand(major), heic = false, avif = false;
  const size_t end = std::min<size_t>(box, size);
  for (size_t at = 16; at + 4 <= end; at += 4) {
    heic = heic || is_heic_brand(start + at);
    avif = avif || is_avif_brand(start + at);
    generic = generic || is_generic_brand(start + at);
  }
  if (heic) return Flavour::kHeic;
  if (avif) return Flavour::kAvif;
  return generic ? Flavour::kHeic : Flavour::kNone;
}

bool sniff_heic(const uint8_t* start, size_t size) {
  return flavour_of(start, size) == Flavour::kHeic;
}
bool sniff_avif(const uint8_t* start, size_t size) {
  return flavour_of(start, size) == Flavour::kAvif;
}

// The codec, loaded by the first call; null, with the reason in
// `problem`, when it cannot be.
const HeifCodec* codec(std::string* problem) {
#ifdef BRENVIK_HEIF_LINKED
  (void)problem;
  return brenvik_heif_codec();
#else
  static std::once_flag once;
  static const HeifCodec* loaded = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    void* module = dlopen(kHeifModule, RTLD_NOW | RTLD_LOCAL);
    const char* why = module == nullptr ? dlerror() : nullptr;
    auto* entry = module == nullptr ? nullptr
                                    : reinterpret_cast<const HeifCodec* (*)()>(
                                          dlsym(module, "brenvik_heif_codec"));
    if (module != nullptr && entry == nullptr) why = dlerror();
    if (entry != nullptr) loaded = entry();
    if (loaded == nullptr) {
      failure = std::string("HEIF support cannot be loaded: ") + (why != nullptr ? why : kHeifModule);
    }
  });
  if (loaded == nullptr) *problem = failure;
  return loaded;
#endif
}

bool read_heif(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error) {
  std::string problem;
  const HeifCodec* heif = codec(&problem);
  if (heif == nullptr) {
    *error = "cannot decode " + quoted + ": " + problem;
    return false;
  }
  return heif->read(file, quoted, picture, error);
}

bool write_heic(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& pixels,
                const WriteOptions& options, std::string* error) {
  const HeifCodec* heif = codec(error);
  return heif != nullptr && heif->write_heic(file, kept, pixels, options, error);
}

bool write_avif(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& pixels,
                const WriteOptions& options, std::string* error) {
  const HeifCodec* heif = codec(error);
  return heif != nullptr && heif->write_avif(file, kept, pixels, options, error);
}

bool heif_header_size(std::FILE* file, uint32_t* width, uint32_t* height) {
  std::string problem;
  const HeifCodec* heif = codec(&problem);
  return heif != nullptr && heif->header_size(file, width, height);
}

// x265 codes a side of 65521 pixels or more, but as 65528 or 65536, which
// libde265 does not decode: a HEIC result no HEIF reader here would open.
constexpr uint32_t kMaxHeicSide = 65520;

}  // namespace

// The YCbCr planes (1.5 bytes a pixel) and the encoder's own buffers.
// Measured for one result (maximum resident size, less the pictures'
// pixels): x265 14 bytes a pixel for a 12 MP photograph, 10 for a flat
// 2^26-pixel picture, 19 at 0.8 MP; aom (speed 6) 19 at 12 MP, 28 at 0.8 MP.
// Both also keep state for every row: a 64x65535 result takes 330 MB with
// x265 (some 5 KB a row), 200 MB with aom; 8x8192, padded, 79 MB.
uint64_t heif_write_memory(uint32_t width, uint32_t height) {
  return 24 * uint64_t{width} * height + 8192 * uint64_t{height} + (uint64_t{16} << 20);
}

const PictureFormat kHeicFormat = {
    "HEIC",           ".heic",  sniff_heic, read_heif, write_heic, heif_header_size,
    {"heif"}, {".heif", ".hif"}, kMaxHeicSide};
const PictureFormat kAvifFormat = {"AVIF", ".avif", sniff_avif, read_heif, write_avif, heif_header_size};

}  // namespace brenvik_tool
