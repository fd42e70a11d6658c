// WebP files through libwebp: lossy, lossless, with or without alpha, read
// as RGBA with their ICC profile, EXIF and XMP (libwebpdemux); results
// written lossless when the original was, lossy otherwise, with what the
// original carries (libwebpmux). An animated file gives its first frame.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "picture_format.h"

namespace brenvik_tool {
namespace {

// Encoding choices, measured on the three results of 12 MP photographs
// (AMD EPYC, Zen 5, two cores), each against the conversion applied to the
// decoded original (docs/tool.md has the figures). Lossy: quality 80 keeps
// sepia 0.5 dB closer than vips' default (75) for 15 % more bytes; method 3
// makes the bytes of libwebp's default 4 in less time, method 2 5 % more
// bytes at 0.5 dB less. Lossless: level 1 wrote 15 % fewer bytes than level
// 0 in twice the time, level 3 5 % fewer again in 1.6 times more.
constexpr int kDefaultQuality = 80;
constexpr int kLossyMethod = 3;
constexpr int kLosslessLevel = 1;  // WebPConfigLosslessPreset's 0 to 9

// RIFF's header and the largest file read: a WebP of the largest picture
// taken (2^26 pixels) is well below this even when lossless.
constexpr size_t kRiffHeader = 12;
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 30;

uint32_t little_endian_32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool sniff_webp(const uint8_t* start, size_t size) {
  return size >= kRiffHeader && std::memcmp(start, "RIFF", 4) == 0 &&
         std::memcmp(start + 8, "WEBP", 4) == 0;
}

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the file ends too early";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "it uses a WebP feature libwebp does not decode";
    default:
      return "the WebP data is corrupt";
  }
}

// Keeps the chunk `fourcc` of a demuxed file as `block`, if it has one.
void keep_chunk(WebPDemuxer* demux, const char* fourcc, KeptBlock block, KeptData* kept) {
  WebPChunkIterator iterator;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &iterator)) {
    keep_block(*kept, block, iterator.chunk.bytes, iterator.chunk.size);
    WebPDemuxReleaseChunkIterator(&iterator);
  }
}

void keep_chunks(const std::vector<uint8_t>& file, KeptData* kept) {
  WebPData data = {file.data(), file.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return;  // a plain VP8 or VP8L file: nothing to keep
  keep_chunk(demux, "ICCP", KeptBlock::kIcc, kept);
  keep_chunk(demux, "EXIF", KeptBlock::kExif, kept);
  // Some writers put JPEG's APP1 header before the TIFF structure.
  static const uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (kept->exif.size() > sizeof kExifHeader &&
      std::memcmp(kept->exif.data(), kExifHeader, sizeof kExifHeader) == 0) {
    kept->exif.erase(kept->exif.begin(), kept->exif.begin() + sizeof kExifHeader);
  }
  drop_exif_thumbnail(kept->exif);
  keep_chunk(demux, "XMP ", KeptBlock::kXmp, kept);
  WebPDemuxDelete(demux);
}

// An animation's first frame as its viewers show it before the second:
// drawn on the canvas, transparent where the frame does not cover it
// (libwebpdemux's animation decoder, which also checks that each frame lies
// on the canvas). `lossless` says whether that frame's bitstream is. Empty,
// or why it cannot be decoded.
std::string decode_first_frame(const std::vector<uint8_t>& file,
                               host_platform::OwnedBitmap& canvas, bool* lossless) {
  const WebPData data = {file.data(), file.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return "libwebp does not match its headers";
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
      WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (decoder == nullptr || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
    return "the WebP animation is corrupt";
  }
  const AndroidBitmapInfo& bitmap = canvas.bitmap.info;
  if (info.frame_count == 0 || info.canvas_width != bitmap.width ||
      info.canvas_height != bitmap.height) {
    return "the WebP animation is corrupt";
  }
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
    return "the WebP data is corrupt";
  }
  for (uint32_t y = 0; y < bitmap.height; ++y) {
    std::memcpy(canvas.pixel(0, y), frame + 4 * size_t{bitmap.width} * y, 4 * size_t{bitmap.width});
  }
  const WebPDemuxer* demux = WebPAnimDecoderGetDemuxer(decoder.get());
  WebPIterator first;
  *lossless = false;
  if (demux != nullptr && WebPDemuxGetFrame(demux, 1, &first)) {
    WebPBitstreamFeatures features;
    *lossless = WebPGetFeatures(first.fragment.bytes, first.fragment.size, &features) ==
                    VP8_STATUS_OK &&
                features.format == 2;
    WebPDemuxReleaseIterator(&first);
  }
  return "";
}

bool read_webp(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error) {
  auto fail = [&](const std::string& reason) {
    *error = "cannot decode " + quoted + ": " + reason;
    return false;
  };
  // The header tells the file's length, and the first chunks the picture's
  // size and kind: both are checked before the file or its pixels take memory.
  const uint64_t stored = file_size(file);  // 0: not known
  std::vector<uint8_t> bytes(64);
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  if (got < bytes.size() && std::ferror(file)) {
    *error = "cannot read " + quoted + ": " + std::strerror(errno);
    return false;
  }
  if (got < kRiffHeader) return fail("the file ends too early");
  const uint64_t length = uint64_t{little_endian_32(bytes.data() + 4)} + 8;
  if (length > kMaxFileBytes) return fail("its header claims more than 1 GiB of data");
  // A length past the file's end would take memory for bytes that are not
  // there: a 300-byte file could claim a gigabyte.
  if (stored != 0 && length > stored) return fail("the file ends too early");
  bytes.resize(got);
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK && status != VP8_STATUS_NOT_ENOUGH_DATA) {
    return fail(status_text(status));
  }
  // The size, as soon as the features are known (an animation's canvas).
  auto refused = [&] {
    const std::string problem = size_problem(features.width, features.height);
    return !problem.empty() && !fail(problem);
  };
  const bool known = status == VP8_STATUS_OK;
  if (known && refused()) return false;

  const size_t start = bytes.size();
  try {
    bytes.resize(std::max<uint64_t>(start, length));
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  const size_t rest = std::fread(bytes.data() + start, 1, bytes.size() - start, file);
  if (rest < bytes.size() - start) {
    if (std::ferror(file)) {
      *error = "cannot read " + quoted + ": " + std::strerror(errno);
      return false;
    }
    return fail("the file ends too early");
  }
  bytes.resize(length);
  status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return fail(status_text(status));
  if (!known && refused()) return false;

  std::unique_ptr<host_platform::OwnedBitmap> bitmap(new_bitmap(features.width, features.height));
  if (bitmap == nullptr) return fail("out of memory");
  bool lossless = features.format == 2;
  if (features.has_animation) {
    const std::string failure = decode_first_frame(bytes, *bitmap, &lossless);
    if (!failure.empty()) return fail(failure);
    picture->note += (picture->note.empty() ? "" : "; ") + quoted +
                     " is an animated WebP; only its first frame is converted";
  } else {
    const AndroidBitmapInfo& info = bitmap->bitmap.info;
    // The whole file is decoded at once: libwebp fails on data that ends
    // early or does not decode, rather than making pixels up. Opaque files
    // get alpha 255.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return fail("libwebp does not match its headers");
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = bitmap->pixel(0, 0);
    config.output.u.RGBA.stride = static_cast<int>(info.stride);
    config.output.u.RGBA.size = size_t{info.stride} * info.height;
    status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return fail(status_text(status));
  }

  keep_chunks(bytes, picture->kept.get());
  picture->kept->lossless = lossless;
  picture->pixels = std::move(bitmap);
  return true;
}

const char* encoding_error_text(WebPEncodingError code) {
  switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "a WebP picture is at most 16383 pixels wide and tall";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "the picture is too large for a WebP file";
    default:
      return "libwebp could not encode the picture";
  }
}

// The encoded picture, with the chunks `kept` holds that fit a WebP (an RGB
// profile only: WebP pixels are RGB), as one file in `out`.
bool add_chunks(const WebPMemoryWriter& image, const KeptData& kept, bool with_icc, WebPData* out,
                std::string* error) {
  WebPMux* mux = WebPMuxNew();
  if (mux == nullptr) {
    *error = "out of memory";
    return false;
  }
  const WebPData bitstream = {image.mem, image.size};
  bool ok = WebPMuxSetImage(mux, &bitstream, 0) == WEBP_MUX_OK;
  auto set = [&](const char* fourcc, const std::vector<uint8_t>& bytes) {
    if (!ok || bytes.empty()) return;
    const WebPData data = {bytes.data(), bytes.size()};
    ok = WebPMuxSetChunk(mux, fourcc, &data, 0) == WEBP_MUX_OK;
  };
  if (with_icc) set("ICCP", kept.icc);
  set("EXIF", kept.exif);
  set("XMP ", kept.xmp);
  ok = ok && WebPMuxAssemble(mux, out) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  if (!ok) *error = "libwebpmux could not add the colour profile and metadata";
  return ok;
}

bool write_webp(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& image,
                const WriteOptions& options, std::string* error) {
  const AndroidBitmapInfo& info = image.bitmap.info;
  // Only alpha changes how a WebP is written: gray is not looked for.
  KnownContent known = options.content;
  if (known.gray == Known::kUnknown) known.gray = Known::kNo;
  const PixelContent content = pixel_content(image, known);
  const bool with_icc = !kept.icc.empty() && icc_colour_space(kept.icc) == kIccRgb;

  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    *error = "libwebp does not match its headers";
    return false;
  }
  if (kept.lossless) {
    WebPConfigLosslessPreset(&config, kLosslessLevel);
    // Every byte as it is, also the colour under fully transparent pixels.
    config.exact = 1;
  } else {
    config.quality =
        static_cast<float>(options.quality > 0 ? std::min(100, options.quality) : kDefaultQuality);
    config.method = kLossyMethod;
  }
  picture.use_argb = kept.lossless ? 1 : 0;
  picture.width = static_cast<int>(info.width);
  picture.height = static_cast<int>(info.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;

  const int stride = static_cast<int>(info.stride);
  // Opaque pixels are imported without alpha, so that no alpha plane is
  // stored.
  bool ok = content.opaque ? WebPPictureImportRGBX(&picture, image.pixel(0, 0), stride)
                           : WebPPictureImportRGBA(&picture, image.pixel(0, 0), stride);
  ok = ok && WebPEncode(&config, &picture);
  if (!ok) *error = encoding_error_text(picture.error_code);
  WebPPictureFree(&picture);

  WebPData assembled = {nullptr, 0};
  const bool chunks = with_icc || !kept.exif.empty() || !kept.xmp.empty();
  if (ok && chunks) ok = add_chunks(writer, kept, with_icc, &assembled, error);
  const uint8_t* bytes = chunks ? assembled.bytes : writer.mem;
  const size_t size = chunks ? assembled.size : writer.size;
  if (ok && std::fwrite(bytes, 1, size, file) != size) {
    *error = std::strerror(errno);
    ok = false;
  }
  WebPDataClear(&assembled);
  WebPMemoryWriterClear(&writer);
  return ok;
}

}  // namespace

// libwebp copies the picture (YUV and alpha for lossy, ARGB for lossless)
// and keeps the encoded file in memory; its lossless encoder also keeps
// several arrays of matches, 8 bytes a pixel each: a 12 MP lossless result
// peaked at 27 bytes a pixel, a lossy one at 3.5.
uint64_t webp_write_memory(uint32_t width, uint32_t height) {
  return 28 * uint64_t{width} * height + (uint64_t{1} << 20);
}

namespace {

// The canvas size, from the first chunks.
bool webp_header_size(std::FILE* file, uint32_t* width, uint32_t* height) {
  uint8_t start[64];
  const size_t got = std::fread(start, 1, sizeof start, file);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(start, got, &features);
  if ((status != VP8_STATUS_OK && status != VP8_STATUS_NOT_ENOUGH_DATA) || features.width <= 0 ||
      features.height <= 0) {
    return false;
  }
  *width = static_cast<uint32_t>(features.width);
  *height = static_cast<uint32_t>(features.height);
  return true;
}

}  // namespace

const PictureFormat kWebpFormat = {"WebP",           ".webp", sniff_webp, read_webp, write_webp,
                                   webp_header_size, {},      {},         WEBP_MAX_DIMENSION};

}  // namespace brenvik_tool
