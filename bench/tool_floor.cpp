// The tool against its floor: for each picture file, the codecs alone at the
// tool's own settings beside the tool's whole run on the same file, as a
// ratio, on one core and on two.
//
//   brenvik_tool_floor --brenvik PATH [--brenvik OTHER] [--rounds N] [--cores 1|2|both]
//                      [--batch N] [--work DIR] FILE...
//
// The floor decodes the file once from memory and encodes the gray, sepia
// and framed results in memory, calling the codecs' libraries directly at
// the settings the tool uses (JPEG: libjpeg-turbo, quality 90, the
// original's sampling, standard tables; PNG: libpng to read, libdeflate
// level 6 over the very rows the tool's result filtered, in the same
// bands; WebP: lossy quality 80 method 3, lossless level 1 exact; TIFF:
// deflate level 4 with the horizontal predictor in 256 KiB strips; HEIC:
// x265 ultrafast at quality 50; AVIF: aom speed 6 at quality 50 on two
// threads). What the floor encodes is prepared before any timing, as the
// library takes it: a gray result as one gray plane, an opaque one as RGB,
// HEIF's as YCbCr 4:2:0 planes. Its buffers are reused from round to round.
// On two cores the floor is the best schedule of that work: the decoding,
// then the three encodes on two threads, the longest first.
//
// The tool's run is `brenvik -q --method all --out DIR FILE` as a process,
// `--jobs 1` on one core and its default (the two cores) on two, writing
// to DIR on disk as a user's run does. The two take turns in every round
// (the order alternating), after one round that is not counted; figures
// are medians of wall time with the lowest and highest per-round ratio.
// The process pins itself, and with it the tool, to the first one or two
// cores it may run on. A second --brenvik (an earlier build) takes its
// turns in the same rounds. --batch N adds, on one core, one run of the
// tool over N copies of each file against N floors, and the run's peak
// resident memory.
#include <host_platform/bitmap.h>
#include <host_platform/log.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <libheif/heif.h>
#include <png.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/brenvik_exports.h"

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "brenvik_tool_floor: %s\n", message.c_str());
  std::exit(1);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

enum class Format { kPng, kJpeg, kWebp, kWebpLossless, kTiff, kHeic, kAvif };

const char* format_name(Format format) {
  switch (format) {
    case Format::kPng: return "PNG";
    case Format::kJpeg: return "JPEG";
    case Format::kWebp: return "WebP lossy";
    case Format::kWebpLossless: return "WebP lossless";
    case Format::kTiff: return "TIFF";
    case Format::kHeic: return "HEIC";
    case Format::kAvif: return "AVIF";
  }
  return "?";
}

Format sniff(const std::vector<uint8_t>& file, const std::string& path) {
  const uint8_t* p = file.data();
  const size_t n = file.size();
  if (n >= 8 && png_sig_cmp(p, 0, 8) == 0) return Format::kPng;
  if (n >= 3 && p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff) return Format::kJpeg;
  if (n >= 16 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(p, n, &features) != VP8_STATUS_OK) die(path + ": bad WebP");
    return features.format == 2 ? Format::kWebpLossless : Format::kWebp;
  }
  if (n >= 4 && (std::memcmp(p, "II*", 4) == 0 || std::memcmp(p, "MM\0*", 4) == 0)) {
    return Format::kTiff;
  }
  if (n >= 12 && std::memcmp(p + 4, "ftyp", 4) == 0) {
    return std::memcmp(p + 8, "avif", 4) == 0 ? Format::kAvif : Format::kHeic;
  }
  die(path + ": not a picture this benchmark knows");
}

// An RGBA picture, rows packed.
struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  void resize(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    pixels.resize(size_t{w} * h * 4);
  }
  uint8_t* row(uint32_t y) { return pixels.data() + size_t{y} * width * 4; }
};

// A result as its encoder takes it: gray levels (one byte a pixel), RGB, or
// RGBA with alpha 255 (which libjpeg-turbo and libwebp take as it is).
struct Prepared {
  bool gray = false;
  std::vector<uint8_t> plane;  // gray or RGB, packed, for the codecs that take those
  Rgba rgba;                   // for those that take RGBA
  // HEIF: YCbCr 4:2:0, or Y alone for gray.
  std::vector<uint8_t> y, cb, cr;
  // PNG: the filtered rows of the tool's own result, and their bytes a pixel.
  std::vector<uint8_t> filtered;
  unsigned bpp = 0;
};

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
void jpeg_fail(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  die(std::string("libjpeg: ") + message);
}

struct JpegSampling {
  int factors[3][2] = {{1, 1}, {1, 1}, {1, 1}};
};

void jpeg_decode(const std::vector<uint8_t>& file, Rgba* out, JpegSampling* sampling) {
  jpeg_decompress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  out->resize(cinfo.output_width, cinfo.output_height);
  if (sampling != nullptr && cinfo.num_components == 3) {
    for (int c = 0; c < 3; ++c) {
      sampling->factors[c][0] = cinfo.comp_info[c].h_samp_factor;
      sampling->factors[c][1] = cinfo.comp_info[c].v_samp_factor;
    }
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[16];
    const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - cinfo.output_scanline);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = out->row(cinfo.output_scanline + i);
    jpeg_read_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

size_t jpeg_encode(const Prepared& result, const JpegSampling& sampling, std::vector<uint8_t>* out) {
  jpeg_compress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = out->data();
  unsigned long size = out->size();
  jpeg_mem_dest(&cinfo, &buffer, &size);
  const uint32_t width = result.rgba.width;
  cinfo.image_width = width;
  cinfo.image_height = result.rgba.height;
  cinfo.input_components = result.gray ? 1 : 4;
  cinfo.in_color_space = result.gray ? JCS_GRAYSCALE : JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.optimize_coding = FALSE;
  if (!result.gray) {
    for (int c = 0; c < 3; ++c) {
      cinfo.comp_info[c].h_samp_factor = sampling.factors[c][0];
      cinfo.comp_info[c].v_samp_factor = sampling.factors[c][1];
    }
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const size_t y = cinfo.next_scanline;
    JSAMPROW row = const_cast<JSAMPROW>(result.gray ? result.plane.data() + y * width
                                                    : result.rgba.pixels.data() + y * width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (buffer != out->data()) {  // outgrew the buffer: libjpeg took another
    std::free(buffer);
    out->resize(2 * out->size());
  }
  return size;
}

// ---- PNG ----

struct MemoryReader {
  const uint8_t* data;
  size_t size, at;
};

void png_fail(png_structp, png_const_charp message) { die(std::string("libpng: ") + message); }
void png_quiet(png_structp, png_const_charp) {}

void png_decode(const std::vector<uint8_t>& file, Rgba* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{file.data(), file.size(), 0};
  png_set_read_fn(png, &reader, [](png_structp p, png_bytep data, png_size_t size) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(p));
    if (size > r->size - r->at) png_error(p, "the file ends too early");
    std::memcpy(data, r->data + r->at, size);
    r->at += size;
  });
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const png_byte type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  png_set_scale_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((type & PNG_COLOR_MASK_ALPHA) == 0) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->resize(width, height);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out->row(y), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

uint32_t big_endian_32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The filtered rows of a PNG file (its IDAT data inflated) and its bytes a pixel.
void png_filtered_rows(const std::vector<uint8_t>& file, std::vector<uint8_t>* rows, unsigned* bpp) {
  std::vector<uint8_t> zlib_stream;
  uint32_t width = 0, height = 0;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = big_endian_32(&file[at]);
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = &file[at + 8];
    if (std::memcmp(type, "IHDR", 4) == 0) {
      width = big_endian_32(data);
      height = big_endian_32(data + 4);
      static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      *bpp = kChannels[data[9] % 7];
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      zlib_stream.insert(zlib_stream.end(), data, data + length);
    }
    at += 12 + size_t{length};
  }
  rows->resize(size_t{height} * (1 + size_t{width} * *bpp));
  uLongf size = rows->size();
  if (uncompress(rows->data(), &size, zlib_stream.data(), zlib_stream.size()) != Z_OK ||
      size != rows->size()) {
    die("cannot inflate the tool's PNG result");
  }
}

volatile uint32_t g_checksums;  // computed as the writer does, and kept

// The tool's PNG writer: the filtered rows in bands of about 1 MiB, each
// compressed alone at level 6 into a buffer of its own, with the zlib and
// chunk checksums; returns the bytes of the image data.
size_t png_encode(const Prepared& result, uint32_t width, libdeflate_compressor* compressor,
                  std::vector<uint8_t>* out) {
  const size_t row_bytes = 1 + size_t{width} * result.bpp;
  const size_t band_rows = std::max<size_t>(1, (size_t{1} << 20) / row_bytes);
  const size_t band_bytes = band_rows * row_bytes;
  const size_t bound = libdeflate_deflate_compress_bound(compressor, band_bytes);
  if (out->size() < bound) out->resize(bound);
  size_t written = 0;
  uint32_t adler = 1, crc = 0;
  for (size_t at = 0; at < result.filtered.size(); at += band_bytes) {
    const size_t size = std::min(band_bytes, result.filtered.size() - at);
    const size_t deflated = libdeflate_deflate_compress(compressor, result.filtered.data() + at,
                                                        size, out->data(), out->size());
    if (deflated == 0) die("libdeflate failed");
    adler = libdeflate_adler32(adler, result.filtered.data() + at, size);
    crc = libdeflate_crc32(crc, out->data(), deflated);
    written += deflated + 12;  // and the chunk's length, type and CRC
  }
  g_checksums = adler ^ crc;
  return written + 6;  // and the zlib header and checksum
}

// ---- WebP ----

void webp_decode(const std::vector<uint8_t>& file, Rgba* out) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) die("bad WebP");
  out->resize(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out->pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(out->width * 4);
  config.output.u.RGBA.size = out->pixels.size();
  if (WebPDecode(file.data(), file.size(), &config) != VP8_STATUS_OK) die("WebP decoding failed");
  WebPFreeDecBuffer(&config.output);
}

int append_bytes(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* out = static_cast<std::vector<uint8_t>*>(picture->custom_ptr);
  out->insert(out->end(), data, data + size);
  return 1;
}

size_t webp_encode(const Prepared& result, bool lossless, std::vector<uint8_t>* out) {
  WebPConfig config;
  WebPPicture picture;
  WebPConfigInit(&config);
  WebPPictureInit(&picture);
  if (lossless) {
    WebPConfigLosslessPreset(&config, 1);
    config.exact = 1;
  } else {
    config.quality = 80;
    config.method = 3;
  }
  picture.use_argb = lossless ? 1 : 0;
  picture.width = static_cast<int>(result.rgba.width);
  picture.height = static_cast<int>(result.rgba.height);
  out->clear();
  picture.writer = append_bytes;
  picture.custom_ptr = out;
  if (!WebPPictureImportRGBX(&picture, result.rgba.pixels.data(),
                             static_cast<int>(result.rgba.width * 4)) ||
      !WebPEncode(&config, &picture)) {
    die("WebP encoding failed");
  }
  WebPPictureFree(&picture);
  return out->size();
}

// ---- TIFF ----

struct TiffMemory {
  std::vector<uint8_t>* bytes;
  size_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void* buffer, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  const size_t count = std::min(static_cast<size_t>(size), m->bytes->size() - std::min(m->at, m->bytes->size()));
  std::memcpy(buffer, m->bytes->data() + m->at, count);
  m->at += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t tiff_write(thandle_t h, void* buffer, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  const size_t count = static_cast<size_t>(size);
  if (m->at + count > m->bytes->size()) m->bytes->resize(m->at + count);
  std::memcpy(m->bytes->data() + m->at, buffer, count);
  m->at += count;
  return size;
}
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  const size_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes->size() : 0;
  m->at = base + static_cast<size_t>(offset);
  return m->at;
}
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes->size(); }
int tiff_close(thandle_t) { return 0; }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

TIFF* tiff_open(TiffMemory* memory, const char* mode) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFClientOpen("memory", mode, memory, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (tiff == nullptr) die("libtiff cannot open the file");
  return tiff;
}

// The file's first page as stored (8-bit RGB here, in strips), whole.
void tiff_decode(const std::vector<uint8_t>& file, std::vector<uint8_t>* samples, uint32_t* width,
                 uint32_t* height) {
  TiffMemory memory{const_cast<std::vector<uint8_t>*>(&file)};
  TIFF* tiff = tiff_open(&memory, "rm");
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, height);
  samples->resize(static_cast<size_t>(TIFFScanlineSize(tiff)) * *height);
  const tstrip_t strips = TIFFNumberOfStrips(tiff);
  const tmsize_t strip_size = TIFFStripSize(tiff);
  for (tstrip_t s = 0; s < strips; ++s) {
    const size_t at = static_cast<size_t>(s) * static_cast<size_t>(strip_size);
    const tmsize_t got = TIFFReadEncodedStrip(tiff, s, samples->data() + at,
                                              static_cast<tmsize_t>(samples->size() - at));
    if (got < 0) die("libtiff cannot read a strip");
  }
  TIFFClose(tiff);
}

size_t tiff_encode(const Prepared& result, uint32_t width, uint32_t height, std::vector<uint8_t>* strip,
                   std::vector<uint8_t>* out) {
  out->clear();
  TiffMemory memory{out};
  TIFF* tiff = tiff_open(&memory, "w");
  const uint16_t samples = result.gray ? 1 : 3;
  const size_t row_bytes = size_t{samples} * width;
  const uint32_t strip_rows = static_cast<uint32_t>(std::max<size_t>(1, (size_t{256} << 10) / row_bytes));
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, result.gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, 4);
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, strip_rows);
  strip->resize(row_bytes * strip_rows);
  for (uint32_t first = 0; first < height; first += strip_rows) {
    const uint32_t rows = std::min(strip_rows, height - first);
    // libtiff's predictor works in place: each strip is handed over as a
    // copy, as the tool packs each strip's rows from its RGBA.
    std::memcpy(strip->data(), result.plane.data() + first * row_bytes, rows * row_bytes);
    if (TIFFWriteEncodedStrip(tiff, first / strip_rows, strip->data(),
                              static_cast<tmsize_t>(rows * row_bytes)) < 0) {
      die("libtiff cannot write a strip");
    }
  }
  TIFFWriteDirectory(tiff);
  TIFFClose(tiff);
  return out->size();
}

// ---- HEIF ----

void heif_check(const heif_error& error, const char* what) {
  if (error.code != heif_error_Ok) die(std::string(what) + ": " + error.message);
}

void heif_decode(const std::vector<uint8_t>& file, Rgba* out) {
  heif_context* context = heif_context_alloc();
  heif_check(heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr),
             "libheif reading");
  heif_image_handle* handle = nullptr;
  heif_check(heif_context_get_primary_image_handle(context, &handle), "libheif primary image");
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->convert_hdr_to_8bit = 1;
  options->strict_decoding = 1;
  heif_image* image = nullptr;
  heif_check(heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                               options),
             "libheif decoding");
  // The decoded plane is the floor's picture; its size is all that is kept.
  out->width = static_cast<uint32_t>(heif_image_get_width(image, heif_channel_interleaved));
  out->height = static_cast<uint32_t>(heif_image_get_height(image, heif_channel_interleaved));
  if (out->pixels.size() != size_t{out->width} * out->height * 4) {
    out->resize(out->width, out->height);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    for (uint32_t y = 0; y < out->height; ++y) {
      std::memcpy(out->row(y), plane + size_t{y} * static_cast<size_t>(stride), size_t{out->width} * 4);
    }
  }
  heif_image_release(image);
  heif_decoding_options_free(options);
  heif_image_handle_release(handle);
  heif_context_free(context);
}

heif_error append_heif(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

bool on_every_core() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 &&
         CPU_COUNT(&set) >= sysconf(_SC_NPROCESSORS_CONF);
}

size_t heif_encode(const Prepared& result, uint32_t width, uint32_t height, bool avif,
                   std::vector<uint8_t>* out) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_check(heif_context_get_encoder_for_format(
                 context, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder),
             "libheif encoder");
  heif_encoder_set_lossy_quality(encoder, 50);
  if (avif) {
    heif_encoder_set_parameter_integer(encoder, "speed", 6);
    heif_encoder_set_parameter_integer(encoder, "threads", 2);
  } else {
    heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
    heif_encoder_set_parameter_string(encoder, "x265:pools", on_every_core() ? "1" : "-");
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  heif_image* image = nullptr;
  heif_check(result.gray ? heif_image_create(w, h, heif_colorspace_monochrome,
                                             heif_chroma_monochrome, &image)
                         : heif_image_create(w, h, heif_colorspace_YCbCr, heif_chroma_420, &image),
             "libheif image");
  auto add = [&](heif_channel channel, int pw, int ph, const std::vector<uint8_t>& samples) {
    heif_check(heif_image_add_plane(image, channel, pw, ph, 8), "libheif plane");
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, channel, &stride);
    for (int y = 0; y < ph; ++y) {
      std::memcpy(plane + static_cast<ptrdiff_t>(y) * stride, samples.data() + size_t(y) * pw,
                  static_cast<size_t>(pw));
    }
  };
  add(heif_channel_Y, w, h, result.y);
  if (!result.gray) {
    add(heif_channel_Cb, cw, ch, result.cb);
    add(heif_channel_Cr, cw, ch, result.cr);
  }
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  heif_nclx_color_profile_set_matrix_coefficients(nclx, heif_matrix_coefficients_ITU_R_BT_601_6);
  nclx->full_range_flag = 1;
  heif_image_set_nclx_color_profile(image, nclx);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->output_nclx_profile = nclx;
  options->save_alpha_channel = 0;
  heif_check(heif_context_encode_image(context, image, encoder, options, nullptr), "libheif encoding");
  out->clear();
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = append_heif;
  heif_check(heif_context_write(context, &writer, out), "libheif writing");
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return out->size();
}

// ---- the work ----

struct Picture {
  std::string path;
  std::vector<uint8_t> file;
  Format format;
  Rgba decoded;  // the floor decodes into this, round after round
  std::vector<uint8_t> tiff_samples;
  JpegSampling sampling;
  Prepared results[3];  // gray, sepia, frame
  uint32_t width = 0, height = 0;
  // Each result's encoded output, reused.
  std::vector<uint8_t> outputs[3];
  std::vector<uint8_t> strips[3];  // TIFF's
  libdeflate_compressor* compressors[3] = {};
};

void decode(Picture& p) {
  switch (p.format) {
    case Format::kPng: png_decode(p.file, &p.decoded); break;
    case Format::kJpeg: jpeg_decode(p.file, &p.decoded, &p.sampling); break;
    case Format::kWebp:
    case Format::kWebpLossless: webp_decode(p.file, &p.decoded); break;
    case Format::kTiff: tiff_decode(p.file, &p.tiff_samples, &p.width, &p.height); break;
    case Format::kHeic:
    case Format::kAvif: heif_decode(p.file, &p.decoded); break;
  }
}

size_t encode(Picture& p, int index) {
  const Prepared& r = p.results[index];
  std::vector<uint8_t>& out = p.outputs[index];
  switch (p.format) {
    case Format::kPng: return png_encode(r, p.width, p.compressors[index], &out);
    case Format::kJpeg: return jpeg_encode(r, p.sampling, &out);
    case Format::kWebp: return webp_encode(r, false, &out);
    case Format::kWebpLossless: return webp_encode(r, true, &out);
    case Format::kTiff: return tiff_encode(r, p.width, p.height, &p.strips[index], &out);
    case Format::kHeic: return heif_encode(r, p.width, p.height, false, &out);
    case Format::kAvif: return heif_encode(r, p.width, p.height, true, &out);
  }
  return 0;
}

// The three results' pixels by the library itself, and each as its codec
// takes it.
void prepare(Picture& p, const std::string& png_results_dir) {
  Rgba original;
  if (p.format == Format::kTiff) {
    // A TIFF of 8-bit RGB, as the script makes it.
    std::vector<uint8_t> samples;
    tiff_decode(p.file, &samples, &p.width, &p.height);
    original.resize(p.width, p.height);
    for (size_t i = 0; i < size_t{p.width} * p.height; ++i) {
      std::memcpy(&original.pixels[4 * i], &samples[3 * i], 3);
      original.pixels[4 * i + 3] = 255;
    }
  } else {
    decode(p);
    original = p.decoded;
    p.width = original.width;
    p.height = original.height;
  }
  host_platform::OwnedBitmap source(p.width, p.height);
  std::memcpy(source.pixel(0, 0), original.pixels.data(), original.pixels.size());
  static const char* const kNames[3] = {"grises", "sepia", "marco"};
  for (int m = 0; m < 3; ++m) {
    host_platform::OwnedBitmap destination(p.width, p.height);
    brenvik_test::call(brenvik_test::kMethods[m], source.object(), destination.object());
    host_platform::clear_log();
    Prepared& r = p.results[m];
    r.rgba.resize(p.width, p.height);
    std::memcpy(r.rgba.pixels.data(), destination.pixel(0, 0), r.rgba.pixels.size());
    const size_t pixels = size_t{p.width} * p.height;
    r.gray = true;
    for (size_t i = 0; i < pixels && r.gray; ++i) {
      const uint8_t* px = &r.rgba.pixels[4 * i];
      r.gray = px[0] == px[1] && px[1] == px[2];
    }
    r.plane.resize(pixels * (r.gray ? 1 : 3));
    for (size_t i = 0; i < pixels; ++i) {
      for (int c = 0; c < (r.gray ? 1 : 3); ++c) r.plane[i * (r.gray ? 1 : 3) + c] = r.rgba.pixels[4 * i + c];
    }
    if (p.format == Format::kHeic || p.format == Format::kAvif) {
      // Full-range BT.601, chroma the mean of each 2x2 block.
      const uint32_t w = p.width, h = p.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
      r.y.resize(pixels);
      for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* px = &r.rgba.pixels[4 * i];
        r.y[i] = static_cast<uint8_t>(std::lround(0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2]));
      }
      if (!r.gray) {
        r.cb.resize(size_t{cw} * ch);
        r.cr.resize(size_t{cw} * ch);
        for (uint32_t y = 0; y < ch; ++y) {
          for (uint32_t x = 0; x < cw; ++x) {
            double sum[3] = {0, 0, 0};
            for (uint32_t dy = 0; dy < 2; ++dy) {
              for (uint32_t dx = 0; dx < 2; ++dx) {
                const uint8_t* px = r.rgba.row(std::min(2 * y + dy, h - 1)) + 4 * std::min(2 * x + dx, w - 1);
                for (int c = 0; c < 3; ++c) sum[c] += px[c] / 4.0;
              }
            }
            const double cb = 128 - 0.168736 * sum[0] - 0.331264 * sum[1] + 0.5 * sum[2];
            const double cr = 128 + 0.5 * sum[0] - 0.418688 * sum[1] - 0.081312 * sum[2];
            r.cb[size_t{y} * cw + x] = static_cast<uint8_t>(std::clamp(std::lround(cb), 0L, 255L));
            r.cr[size_t{y} * cw + x] = static_cast<uint8_t>(std::clamp(std::lround(cr), 0L, 255L));
          }
        }
      }
    }
    if (p.format == Format::kPng) {
      const std::string stem = std::filesystem::path(p.path).stem().string();
      png_filtered_rows(read_file(png_results_dir + "/" + stem + "-" + kNames[m] + ".png"),
                        &r.filtered, &r.bpp);
      p.compressors[m] = libdeflate_alloc_compressor(6);
    }
    p.outputs[m].resize(std::max<size_t>(size_t{4} * pixels, 1 << 20));
  }
}

// The floor once: the decoding, then the three encodes on `threads`
// threads in `order` (the longest first). Each encode's time goes to
// `encode_ms`.
double floor_round(Picture& p, unsigned threads, const int (&order)[3], double (&encode_ms)[3]) {
  const double start = now_ms();
  decode(p);
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i; (i = next.fetch_add(1)) < 3;) {
      const double t = now_ms();
      encode(p, order[i]);
      encode_ms[order[i]] = now_ms() - t;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  return now_ms() - start;
}

// A child's peak resident memory counts what its process held before exec
// (with posix_spawn, this whole process): the tool's is measured by this
// program started afresh as a launcher (`--launch FILE PROGRAM ARGS...`),
// which forks the tool from its own small image and writes the tool's peak
// in bytes to FILE.
int launch(int argc, char** argv) {
  if (argc < 4) return 2;
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 2;
  if (std::FILE* file = std::fopen(argv[2], "w")) {
    std::fprintf(file, "%llu\n", static_cast<unsigned long long>(usage.ru_maxrss) * 1024);
    std::fclose(file);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// The tool's run on `files`, in ms; with `peak_bytes`, the run goes
// through the launcher and its peak resident memory goes there.
double tool_round(const std::string& brenvik, const std::vector<std::string>& files,
                  const std::string& out, unsigned cores, uint64_t* peak_bytes = nullptr) {
  std::filesystem::remove_all(out);
  std::vector<std::string> args = {brenvik, "-q", "--method", "all", "--out", out};
  const std::string peak_file = out + ".peak";
  if (peak_bytes != nullptr) {
    args.insert(args.begin(), {"/proc/self/exe", "--launch", peak_file});
  }
  if (cores == 1) args.insert(args.end() - 5, {"--jobs", "1"});
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double start = now_ms();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    die("cannot run " + brenvik);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("brenvik failed on " + files.front());
  if (peak_bytes != nullptr) {
    std::ifstream peak(peak_file);
    unsigned long long bytes = 0;
    peak >> bytes;
    *peak_bytes = bytes;
  }
  return elapsed;
}

double tool_round(const std::string& brenvik, const std::string& file, const std::string& out,
                  unsigned cores) {
  return tool_round(brenvik, std::vector<std::string>{file}, out, cores);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void pin(const std::vector<int>& cpus, unsigned count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("cannot pin to the cores");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--launch") == 0) return launch(argc, argv);
  std::vector<std::string> tools;
  std::string work;
  int rounds = 5;
  std::string cores_wanted = "both";
  int batch = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) die(arg + " needs a value");
      return std::string(argv[++i]);
    };
    if (arg == "--brenvik") tools.push_back(value());
    else if (arg == "--rounds") rounds = std::atoi(value().c_str());
    else if (arg == "--cores") cores_wanted = value();
    else if (arg == "--work") work = value();
    else if (arg == "--batch") batch = std::atoi(value().c_str());
    else if (arg.rfind("--", 0) == 0) die("unknown option " + arg);
    else files.push_back(arg);
  }
  if (tools.empty() || files.empty() || rounds < 1) {
    die("usage: brenvik_tool_floor --brenvik PATH [--brenvik OTHER] [--rounds N] [--cores 1|2|both] "
        "[--batch N] [--work DIR] FILE...");
  }
  if (work.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    work = std::string(tmp != nullptr ? tmp : "/tmp") + "/brenvik-floor-" + std::to_string(getpid());
  }
  std::filesystem::create_directories(work);

  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  std::vector<unsigned> core_counts;
  if (cores_wanted == "1" || cores_wanted == "both") core_counts.push_back(1);
  if ((cores_wanted == "2" || cores_wanted == "both") && cpus.size() >= 2) core_counts.push_back(2);
  if (core_counts.empty()) die("--cores 2 needs two cores to run on");

  std::string cpu = "unknown CPU", family = "?";
  {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    bool got_name = false, got_family = false;
    while (std::getline(info, line) && !(got_name && got_family)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (!got_name && line.rfind("model name", 0) == 0) cpu = line.substr(colon + 2), got_name = true;
      if (!got_family && line.rfind("cpu family", 0) == 0) family = line.substr(colon + 2), got_family = true;
    }
  }
  std::printf("CPU: %s (cpu family %s); core %d%s; %d rounds after one not counted, medians of "
              "wall time\n",
              cpu.c_str(), family.c_str(), cpus[0],
              cpus.size() >= 2 ? (", cores " + std::to_string(cpus[0]) + " and " + std::to_string(cpus[1])).c_str() : "",
              rounds);
  for (size_t t = 0; t < tools.size(); ++t) std::printf("tool %zu: %s\n", t + 1, tools[t].c_str());
  std::printf("\n| picture | cores | tool | floor ms | tool ms | tool / floor | lowest-highest | "
              "floor's encodes ms (gray, sepia, frame) | bytes floor / tool |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);

  for (const std::string& path : files) {
    Picture p;
    p.path = path;
    p.file = read_file(path);
    p.format = sniff(p.file, path);
    const std::string out = work + "/out";
    // One run of each, not counted: the tool's PNG results give the floor
    // their filtered rows, and the caches and the page cache warm up.
    pin(cpus, 1);
    for (size_t t = tools.size(); t-- > 0;) tool_round(tools[t], path, out, 1);
    prepare(p, out);
    uintmax_t tool_bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) tool_bytes += entry.file_size();
    int order[3] = {0, 1, 2};
    double encode_ms[3];
    floor_round(p, 1, order, encode_ms);
    // The longest encode first, by the one-core figures of the warm-up.
    std::sort(order, order + 3, [&](int a, int b) { return encode_ms[a] > encode_ms[b]; });
    size_t floor_bytes = 0;
    for (int m = 0; m < 3; ++m) floor_bytes += encode(p, m);

    for (const unsigned cores : core_counts) {
      pin(cpus, cores);
      // Contender 0 is the floor, 1 on the tools; each round starts with
      // the next one.
      const size_t contenders = 1 + tools.size();
      std::vector<std::vector<double>> times(contenders), ratios(tools.size());
      std::vector<double> encodes[3];
      for (int r = 0; r < rounds; ++r) {
        std::vector<double> round(contenders);
        for (size_t k = 0; k < contenders; ++k) {
          const size_t c = (k + static_cast<size_t>(r)) % contenders;
          round[c] = c == 0 ? floor_round(p, cores, order, encode_ms)
                            : tool_round(tools[c - 1], path, out, cores);
        }
        for (size_t c = 0; c < contenders; ++c) times[c].push_back(round[c]);
        for (size_t t = 0; t < tools.size(); ++t) ratios[t].push_back(round[t + 1] / round[0]);
        for (int m = 0; m < 3; ++m) encodes[m].push_back(encode_ms[m]);
      }
      for (size_t t = 0; t < tools.size(); ++t) {
        std::printf("| %s %ux%u | %u | %zu | %.1f | %.1f | **%.2f** | %.2f-%.2f | %.1f, %.1f, %.1f | %zu / %ju |\n",
                    format_name(p.format), p.width, p.height, cores, t + 1, median(times[0]),
                    median(times[t + 1]), median(ratios[t]),
                    *std::min_element(ratios[t].begin(), ratios[t].end()),
                    *std::max_element(ratios[t].begin(), ratios[t].end()), median(encodes[0]),
                    median(encodes[1]), median(encodes[2]), floor_bytes, tool_bytes);
      }
      std::fflush(stdout);
    }
    if (batch > 1) {
      // One run over `batch` copies of the file, on one core, against as
      // many floors; and the run's peak memory, a pixel.
      pin(cpus, 1);
      std::vector<std::string> names;
      const std::string folder = work + "/batch";
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      const std::string ending = std::filesystem::path(path).extension().string();
      for (int i = 0; i < batch; ++i) {
        names.push_back(folder + "/" + std::to_string(i) + ending);
        // Copies: the tool refuses one file under two names.
        std::filesystem::copy_file(path, names.back());
      }
      for (size_t t = 0; t < tools.size(); ++t) {
        std::vector<double> ratios;
        uint64_t peak = 0;
        double tool_ms = 0, floor_ms = 0;
        for (int r = 0; r < std::min(rounds, 3); ++r) {
          double floors = 0;
          for (int i = 0; i < batch; ++i) floors += floor_round(p, 1, order, encode_ms);
          uint64_t round_peak = 0;
          const double run = tool_round(tools[t], names, out, 1, &round_peak);
          peak = std::max(peak, round_peak);
          ratios.push_back(run / floors);
          tool_ms += run;
          floor_ms += floors;
        }
        std::printf("| %s %ux%u, %d of them | 1 | %zu | %.0f | %.0f | **%.2f** | %.2f-%.2f | peak %.1f MB, %.1f bytes a pixel | |\n",
                    format_name(p.format), p.width, p.height, batch, t + 1,
                    floor_ms / static_cast<double>(ratios.size()), tool_ms / static_cast<double>(ratios.size()),
                    median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), static_cast<double>(peak) / 1e6,
                    static_cast<double>(peak) / (double(p.width) * p.height));
        std::fflush(stdout);
      }
      std::filesystem::remove_all(folder);
    }
    for (libdeflate_compressor* c : p.compressors) {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
  }
  std::filesystem::remove_all(work);
  return 0;
}
