// PNG files: read as 8-bit RGBA with their colour chunks, EXIF and XMP;
// results written in the smallest layout that holds their pixels exactly.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "picture_format.h"

namespace brenvik_tool {
namespace {

const char kXmpKeyword[] = "XML:com.adobe.xmp";

// Compression of the results, chosen by measurement on three 2268x1512
// photographs with an alpha channel and their gray, sepia and framed copies
// (AMD EPYC, Zen 3): against ImageMagick's copies, zlib's level 6 with a
// filter chosen for each row wrote 1.1 % fewer bytes; level 7 2 % fewer in
// 1.4 times the time; level 5 1.3 % more, level 4 2.7 % more, run-length
// matching 14 % more; Paeth on every row instead wrote 0.9 % more.
constexpr int kZlibLevel = 6;
constexpr int kZlibMemLevel = 9;  // 0.1 % fewer bytes than 8, no slower
// The image data is filtered and compressed in bands of rows, each band a
// run of deflate blocks primed with the 32 KiB of data before it, so that
// bands can be compressed at once on several cores and their concatenation
// is one zlib stream. Band size depends on the picture only, so the file's
// bytes do not depend on how many threads wrote it; 256 KiB bands balance
// the cores well and cost some 0.04 % more bytes than a single band.
constexpr size_t kBandBytes = size_t{256} << 10;
constexpr size_t kWindow = 32768;

// libpng reports errors by calling back and long-jumping out of its own
// frames. Everything a decode or encode changes after setjmp lives in one of
// these structs, outside the frame that calls setjmp, so nothing is lost or
// left undestroyed by the jump.
struct PngContext {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";
  int saved_errno = 0;  // errno when libpng gave up, for failed reads and writes
  char first_warning[256] = "";
  std::string problem;  // a size problem found after the header, for on_png_error
};

#define BRENVIK_MAX_SIDE_TEXT "16384"
static_assert(kMaxSide == 16384, "BRENVIK_MAX_SIDE_TEXT is kMaxSide as text");
// What size_problem() says of a side beyond the limit.
const char kTooWide[] = "picture is wider or taller than " BRENVIK_MAX_SIDE_TEXT " pixels";

void on_png_error(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  context->saved_errno = errno;
  // A bad header is reported as warnings saying what is wrong, then this
  // general error.
  if (std::strcmp(message, "Invalid IHDR data") == 0 && context->first_warning[0] != '\0') {
    message = std::strstr(context->first_warning, "exceeds user limit") != nullptr
                  ? kTooWide
                  : context->first_warning;
  }
  std::snprintf(context->message, sizeof context->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an odd ICC profile, a bad ancillary chunk) do not stop a
// picture from being converted; libpng would print them in its own words.
void on_png_warning(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  if (context->first_warning[0] == '\0') {
    std::snprintf(context->first_warning, sizeof context->first_warning, "%s", message);
  }
}

struct ReadState : PngContext {
  host_platform::OwnedBitmap* bitmap = nullptr;  // owned by read_png
  KeptData* kept = nullptr;
  png_alloc_size_t largest_allocation = 0;
};

// Compressed text and profiles are inflated up to this much each.
constexpr png_alloc_size_t kMaxChunkMemory = png_alloc_size_t{8} << 20;

// libpng reads an ancillary chunk whole, whatever its length says, after
// only a warning when that is past png_set_chunk_malloc_max: a 300-byte file
// could claim a chunk of 2 GB and have it allocated. Nothing it allocates
// may be larger than the file itself, or than a chunk's inflated limit, and
// a little for its own rows and zlib's state; past that it is out of memory
// for the chunk, which it then skips to the end of the file.
png_voidp bounded_malloc(png_structp png, png_alloc_size_t size) {
  const auto* state = static_cast<const ReadState*>(png_get_mem_ptr(png));
  return size > state->largest_allocation ? nullptr : std::malloc(size);
}

void plain_free(png_structp, png_voidp pointer) { std::free(pointer); }

// What the original carries besides its pixels, from chunks before and after
// the image data.
void keep_chunks(ReadState& state) {
  png_structp png = state.png;
  png_infop info = state.info;
  KeptData& kept = *state.kept;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) != 0) {
    kept.icc.assign(profile, profile + profile_size);
    kept.icc_name = name != nullptr ? name : "";
  }
  int intent = 0;
  if (png_get_sRGB(png, info, &intent) != 0) kept.srgb_intent = intent;
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma) != 0) {
    kept.has_gamma = true;
    kept.gamma = gamma;
  }
  png_fixed_point* c = kept.chromaticities;
  kept.has_chromaticities =
      png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0;
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exif_size, &exif) != 0 && exif != nullptr) {
    kept.exif.assign(exif, exif + exif_size);
    drop_exif_thumbnail(kept.exif);
  }
  png_textp texts = nullptr;
  const int text_count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < text_count; ++i) {
    if (std::strcmp(texts[i].key, kXmpKeyword) != 0 || texts[i].text == nullptr) continue;
    const size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE
                              ? texts[i].itxt_length
                              : texts[i].text_length;
    kept.xmp.assign(texts[i].text, texts[i].text + length);
    break;
  }
}

// True when the whole picture is in state.bitmap; otherwise state.message
// says why not.
bool decode(ReadState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;

  png_structp png = state.png;
  png_infop info = state.info;
  png_init_io(png, state.file);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  // Compressed text is small on disk and up to 8 MB each in memory. Only
  // iTXt carries the XMP kept, so tEXt and zTXt are passed over unread, and
  // few chunks are kept: 15 of 8 MB, not a gigabyte from a 2 MB file.
  static const png_byte kUnread[] = {'t', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnread, 2);
  png_set_chunk_cache_max(png, 16);
  png_set_chunk_malloc_max(png, kMaxChunkMemory);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  state.problem = size_problem(width, height);
  if (!state.problem.empty()) png_error(png, state.problem.c_str());

  // Whatever is stored becomes 8-bit R, G, B, A.
  const png_byte color_type = png_get_color_type(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (has_trns) png_set_tRNS_to_alpha(png);
  png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) {
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 ||
      png_get_rowbytes(png, info) != 4 * static_cast<png_size_t>(width)) {
    png_error(png, "unexpected pixel layout after conversion to RGBA");
  }

  state.bitmap = new_bitmap(width, height);
  if (state.bitmap == nullptr) png_error(png, "out of memory");
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, state.bitmap->pixel(0, y), nullptr);
    }
  }
  // Into the same info: EXIF and text often come after the image data.
  png_read_end(png, info);
  keep_chunks(state);
  return true;
}

bool sniff_png(const uint8_t* start, size_t size) {
  return size >= 8 && png_sig_cmp(start, 0, 8) == 0;
}

bool read_png(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error) {
  ReadState state;
  state.file = file;
  state.kept = picture->kept.get();
  state.largest_allocation = std::max<png_alloc_size_t>(file_size(file), kMaxChunkMemory) +
                             (png_alloc_size_t{1} << 20);
  state.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning,
                                       &state, bounded_malloc, plain_free);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  bool ok = false;
  if (state.info == nullptr) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
  } else {
    ok = decode(state);
  }
  // libpng's reader says only "Read Error" when the file runs out.
  const bool truncated = !ok && std::strcmp(state.message, "Read Error") == 0 && std::feof(file);
  png_destroy_read_struct(state.png != nullptr ? &state.png : nullptr,
                          state.info != nullptr ? &state.info : nullptr, nullptr);
  picture->pixels.reset(state.bitmap);
  if (!ok) {
    *error = "cannot decode " + quoted + ": " +
             (truncated ? std::string("the file ends too early") : std::string(state.message));
    picture->pixels.reset();
  }
  return ok;
}

// A row of RGBA pixels in the stored layout.
void pack_row(const uint8_t* rgba, uint32_t width, const Storage& storage, uint8_t* out) {
  if (storage.gray && storage.alpha) {
    for (uint32_t x = 0; x < width; ++x) {
      out[2 * x] = rgba[4 * x];
      out[2 * x + 1] = rgba[4 * x + 3];
    }
  } else if (storage.gray) {
    for (uint32_t x = 0; x < width; ++x) out[x] = rgba[4 * x];
  } else if (!storage.alpha) {
    for (uint32_t x = 0; x < width; ++x) {
      out[3 * x] = rgba[4 * x];
      out[3 * x + 1] = rgba[4 * x + 1];
      out[3 * x + 2] = rgba[4 * x + 2];
    }
  } else {
    std::memcpy(out, rgba, 4 * size_t{width});
  }
}

unsigned sum_of_magnitudes(const uint8_t* bytes, size_t size) {
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) sum += bytes[i] < 128 ? bytes[i] : 256u - bytes[i];
  return sum;
}

uint8_t paeth(int left, int above, int corner) {
  const int estimate = left + above - corner;
  const int to_left = std::abs(estimate - left);
  const int to_above = std::abs(estimate - above);
  const int to_corner = std::abs(estimate - corner);
  if (to_left <= to_above && to_left <= to_corner) return static_cast<uint8_t>(left);
  return static_cast<uint8_t>(to_above <= to_corner ? above : corner);
}

// Filters `row` (`size` bytes, `bpp` bytes a pixel) against the row above
// it into out[0] (the filter type) and out[1 .. size]. Like libpng, it takes
// the filter whose bytes, read as signed, are smallest in sum: a cheap
// stand-in for the one that compresses best. `scratch` holds 4 x size bytes.
void filter_row(const uint8_t* row, const uint8_t* above, size_t size, size_t bpp,
                uint8_t* scratch, uint8_t* out) {
  uint8_t* candidate[5] = {nullptr, scratch, scratch + size, scratch + 2 * size, scratch + 3 * size};
  for (size_t i = 0; i < size; ++i) {
    const int left = i >= bpp ? row[i - bpp] : 0;
    const int corner = i >= bpp ? above[i - bpp] : 0;
    candidate[1][i] = static_cast<uint8_t>(row[i] - left);
    candidate[2][i] = static_cast<uint8_t>(row[i] - above[i]);
    candidate[3][i] = static_cast<uint8_t>(row[i] - ((left + above[i]) >> 1));
    candidate[4][i] = static_cast<uint8_t>(row[i] - paeth(left, above[i], corner));
  }
  int best = 0;
  unsigned best_sum = sum_of_magnitudes(row, size);
  for (int type = 1; type < 5; ++type) {
    const unsigned sum = sum_of_magnitudes(candidate[type], size);
    if (sum < best_sum) {
      best = type;
      best_sum = sum;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, best == 0 ? row : candidate[best], size);
}

// One band of rows, filtered and compressed by one thread into buffers
// allocated before the threads start.
struct Band {
  uint32_t first_row = 0;
  uint32_t rows = 0;
  uint32_t context_rows = 0;  // rows before the band filtered for its dictionary
  std::vector<uint8_t> packed;    // two rows in the stored layout
  std::vector<uint8_t> scratch;   // filter candidates
  std::vector<uint8_t> filtered;  // context rows and the band's rows, filtered
  std::vector<uint8_t> deflated;
  size_t deflated_size = 0;
  size_t input_size = 0;  // the band's own filtered rows
  uLong adler = 0;
  bool ok = false;
};

struct BandJob {
  host_platform::OwnedBitmap* image = nullptr;
  Storage storage{};
  size_t row_bytes = 0;
  size_t bpp = 0;
  bool last = false;
};

void compress_band(const BandJob& job, Band& band) {
  const uint32_t width = job.image->bitmap.info.width;
  const size_t row_bytes = job.row_bytes;
  uint8_t* rows[2] = {band.packed.data(), band.packed.data() + row_bytes};
  const uint32_t start = band.first_row - band.context_rows;
  // The row above the first one filtered; zeros above the picture.
  if (start == 0) {
    std::memset(rows[1], 0, row_bytes);
  } else {
    pack_row(job.image->pixel(0, start - 1), width, job.storage, rows[1]);
  }
  uint8_t* out = band.filtered.data();
  for (uint32_t y = start; y < band.first_row + band.rows; ++y) {
    std::swap(rows[0], rows[1]);  // rows[0]: the row above
    pack_row(job.image->pixel(0, y), width, job.storage, rows[1]);
    filter_row(rows[1], rows[0], row_bytes, job.bpp, band.scratch.data(), out);
    out += row_bytes + 1;
  }

  const size_t context = size_t{band.context_rows} * (row_bytes + 1);
  const uint8_t* data = band.filtered.data() + context;
  const size_t size = band.filtered.size() - context;
  band.input_size = size;
  band.adler = adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(size));
  z_stream stream{};
  if (deflateInit2(&stream, kZlibLevel, Z_DEFLATED, -15, kZlibMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return;
  }
  const size_t dictionary = std::min(context, kWindow);
  bool ok = dictionary == 0 ||
            deflateSetDictionary(&stream, data - dictionary, static_cast<uInt>(dictionary)) == Z_OK;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = band.deflated.data();
  stream.avail_out = static_cast<uInt>(band.deflated.size());
  if (ok) {
    // All but the last band end on a byte boundary with an empty stored
    // block, where the next band's blocks can follow.
    const int result = deflate(&stream, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    ok = job.last ? result == Z_STREAM_END
                  : result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
  }
  band.deflated_size = band.deflated.size() - stream.avail_out;
  deflateEnd(&stream);
  band.ok = ok;
}

// The image data of a PNG: a zlib stream of the filtered rows, in bands.
// Returns false when memory runs out or zlib fails.
bool compress_image(host_platform::OwnedBitmap& image, const Storage& storage, unsigned threads,
                    std::vector<Band>* bands) {
  const AndroidBitmapInfo& info = image.bitmap.info;
  BandJob job;
  job.image = &image;
  job.storage = storage;
  job.bpp = (storage.gray ? 1 : 3) + (storage.alpha ? 1 : 0);
  job.row_bytes = job.bpp * info.width;
  const size_t line = job.row_bytes + 1;
  const uint32_t band_rows = static_cast<uint32_t>(std::max<size_t>(1, kBandBytes / line));
  const uint32_t context_rows = static_cast<uint32_t>((kWindow + line - 1) / line);
  try {
    for (uint32_t first = 0; first < info.height; first += band_rows) {
      bands->emplace_back();
      Band& band = bands->back();
      band.first_row = first;
      band.rows = std::min(band_rows, info.height - first);
      band.context_rows = std::min(context_rows, first);
      band.packed.resize(2 * job.row_bytes);
      band.scratch.resize(4 * job.row_bytes);
      band.filtered.resize((size_t{band.context_rows} + band.rows) * line);
      // A stored block's 5 bytes for every 16 KiB, and the empty block that
      // ends a band, at worst.
      band.deflated.resize(compressBound(static_cast<uLong>(size_t{band.rows} * line)) + 64);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }

  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < bands->size();) {
      BandJob band_job = job;
      band_job.last = i + 1 == bands->size();
      compress_band(band_job, (*bands)[i]);
    }
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<size_t>(threads, bands->size()));
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer threads, same bytes.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return std::all_of(bands->begin(), bands->end(), [](const Band& band) { return band.ok; });
}

struct WriteState : PngContext {
  host_platform::OwnedBitmap* image = nullptr;
  const KeptData* kept = nullptr;
  Storage storage{};
  std::vector<Band>* bands = nullptr;
  std::string xmp_text;  // libpng takes the text's length from its terminating NUL
  png_text xmp{};
};

bool encode(WriteState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;

  png_structp png = state.png;
  png_infop info = state.info;
  const KeptData& kept = *state.kept;
  const Storage& storage = state.storage;
  const AndroidBitmapInfo& description = state.image->bitmap.info;
  png_init_io(png, state.file);
  // A colour chunk libpng finds questionable is left out with a warning
  // rather than failing the result.
  png_set_benign_errors(png, 1);
  const int color_type = (storage.gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB) |
                         (storage.alpha ? PNG_COLOR_MASK_ALPHA : 0);
  png_set_IHDR(png, info, description.width, description.height, 8, color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (storage.with_icc) {
    png_set_iCCP(png, info, kept.icc_name.empty() ? "ICC profile" : kept.icc_name.c_str(),
                 PNG_COMPRESSION_TYPE_BASE, kept.icc.data(),
                 static_cast<png_uint_32>(kept.icc.size()));
  } else if (kept.srgb_intent >= 0) {
    png_set_sRGB(png, info, kept.srgb_intent);
  }
  if (kept.has_gamma) png_set_gAMA_fixed(png, info, kept.gamma);
  if (kept.has_chromaticities) {
    const png_fixed_point* c = kept.chromaticities;
    png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  }
  if (!kept.exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(kept.exif.size()),
                   const_cast<png_bytep>(kept.exif.data()));
  }
  if (!kept.xmp.empty()) {
    state.xmp.compression = PNG_ITXT_COMPRESSION_NONE;
    state.xmp.key = const_cast<png_charp>(kXmpKeyword);
    state.xmp_text.assign(kept.xmp.begin(), std::find(kept.xmp.begin(), kept.xmp.end(), 0));
    state.xmp.text = const_cast<png_charp>(state.xmp_text.c_str());
    png_set_text(png, info, &state.xmp, 1);
  }
  png_write_info(png, info);

  // One IDAT chunk a band: the zlib header before the first, the checksum
  // of all the filtered rows after the last.
  static const png_byte kIdat[5] = {'I', 'D', 'A', 'T', '\0'};
  static const png_byte kIend[5] = {'I', 'E', 'N', 'D', '\0'};
  static const png_byte kZlibHeader[2] = {0x78, 0x9c};  // deflate, 32 KiB window, level 6
  const std::vector<Band>& bands = *state.bands;
  uLong adler = adler32(0, nullptr, 0);
  for (size_t i = 0; i < bands.size(); ++i) {
    const Band& band = bands[i];
    const bool first = i == 0, last = i + 1 == bands.size();
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.input_size));
    const size_t size = band.deflated_size + (first ? 2 : 0) + (last ? 4 : 0);
    png_write_chunk_start(png, kIdat, static_cast<png_uint_32>(size));
    if (first) png_write_chunk_data(png, kZlibHeader, sizeof kZlibHeader);
    png_write_chunk_data(png, band.deflated.data(), band.deflated_size);
    if (last) {
      const png_byte checksum[4] = {static_cast<png_byte>(adler >> 24),
                                    static_cast<png_byte>(adler >> 16),
                                    static_cast<png_byte>(adler >> 8), static_cast<png_byte>(adler)};
      png_write_chunk_data(png, checksum, sizeof checksum);
    }
    png_write_chunk_end(png);
  }
  png_write_chunk(png, kIend, nullptr, 0);
  png_write_flush(png);
  return true;
}

bool write_png(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& image,
               const WriteOptions& options, std::string* error) {
  WriteState state;
  state.file = file;
  state.image = &image;
  state.kept = &kept;
  state.storage = choose_storage(image, kept);
  std::vector<Band> bands;
  if (!compress_image(image, state.storage, options.threads, &bands)) {
    *error = "out of memory";
    return false;
  }
  state.bands = &bands;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  bool ok = false;
  if (state.info == nullptr) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
  } else {
    ok = encode(state);
  }
  png_destroy_write_struct(state.png != nullptr ? &state.png : nullptr,
                           state.info != nullptr ? &state.info : nullptr);
  if (!ok) {
    // A failed fwrite (a full disk) reaches us as libpng's "Write Error".
    *error = std::ferror(file) && state.saved_errno != 0 ? std::strerror(state.saved_errno)
                                                         : state.message;
  }
  return ok;
}

}  // namespace

const PictureFormat kPngFormat = {"PNG", ".png", sniff_png, read_png, write_png};

}  // namespace brenvik_tool
