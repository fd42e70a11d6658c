// PNG files: read as 8-bit RGBA with their colour chunks, EXIF and XMP;
// results written in the smallest layout that holds their pixels exactly.
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "deflate_blocks.h"
#include "picture_format.h"

namespace brenvik_tool {
namespace {

const char kXmpKeyword[] = "XML:com.adobe.xmp";

// Compression of the results, chosen by measurement on two photographs
// with an alpha channel and their gray, sepia and framed copies (AMD EPYC,
// Zen 5; docs/performance.md): libdeflate's level 6, with each row's filter
// chosen by the entropy of its bytes, writes 1 to 1.3 % fewer bytes than
// ImageMagick's copies in a third of zlib's level-6 time. Level 5 writes
// more than ImageMagick; level 7 1.4 % fewer than 6 in twice the time.
constexpr int kDeflateLevel = 6;
// The zlib header, its level field saying "default" as zlib's level 6 does.
const uint8_t kZlibHeader[2] = {0x78, 0x9c};
// The rows are filtered and compressed in bands of about 1 MiB, each band
// compressed alone so that bands can be compressed at once on several
// cores; their blocks are joined into one zlib stream. Band size depends on
// the picture only, so the file's bytes do not depend on how many threads
// wrote it; 1 MiB bands cost 0.1 % more bytes than a single stream.
constexpr size_t kBandBytes = size_t{1} << 20;
// Rows of a band's own: the row and the one above in the stored layout, and
// four filtered candidates.
constexpr size_t kBandRows = 6;
// What joining a band to the next adds at most: an empty stored block.
constexpr size_t kStoredBlockBytes = 5;
// Bands compressed ahead of the one being written, for each thread, so
// that a thread done with its band need not wait for the writer; a single
// thread compresses a band and writes it.
constexpr size_t kBandsAheadPerThread = 2;

// The threads that compress a picture's bands, from WriteOptions::threads.
unsigned threads_for(unsigned asked, size_t bands) {
  const unsigned threads = asked > 0 ? asked : std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>(threads, bands));
}
size_t buffers_for(unsigned threads, size_t bands) {
  return std::min(threads > 1 ? kBandsAheadPerThread * threads : 1, bands);
}
size_t deflated_capacity(size_t filtered) {
  return libdeflate_deflate_compress_bound(nullptr, filtered) + kStoredBlockBytes;
}
// What each compressing thread allocates: libdeflate's compressor (some
// 650 KiB at levels 6 to 9), rounded up.
constexpr uint64_t kThreadBytes = uint64_t{1} << 20;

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

#define BRENVIK_MAX_SIDE_TEXT "65535"
static_assert(kMaxSide == 65535, "BRENVIK_MAX_SIDE_TEXT is kMaxSide as text");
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
  bool animated = false;  // an APNG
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
  kept.lossless = true;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) != 0) {
    keep_block(kept, KeptBlock::kIcc, profile, profile_size);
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
    keep_block(kept, KeptBlock::kExif, exif, exif_size);
    drop_exif_thumbnail(kept.exif);
  }
  png_textp texts = nullptr;
  const int text_count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < text_count; ++i) {
    if (std::strcmp(texts[i].key, kXmpKeyword) != 0 || texts[i].text == nullptr) continue;
    const size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE
                              ? texts[i].itxt_length
                              : texts[i].text_length;
    keep_block(kept, KeptBlock::kXmp, reinterpret_cast<const uint8_t*>(texts[i].text), length);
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
  // An animated PNG's acTL, kept to say so; libpng reads its still image.
  static const png_byte kAnimation[] = {'a', 'c', 'T', 'L', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kAnimation, 1);
  png_set_chunk_cache_max(png, 16);
  png_set_chunk_malloc_max(png, kMaxChunkMemory);
  png_read_info(png, info);
  png_unknown_chunkp chunks = nullptr;
  const int chunk_count = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < chunk_count; ++i) {
    if (std::memcmp(chunks[i].name, kAnimation, 4) == 0) state.animated = true;
  }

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
  } else if (state.animated) {
    picture->note += (picture->note.empty() ? "" : "; ") + quoted +
                     " is an animated PNG; only its still image (the one viewers without "
                     "animation show) is converted";
  }
  return ok;
}


// The predictors of the four filters for byte i of a row, from the byte to
// its left (a), above (b) and above-left (c). Written for the compiler to
// vectorise: no branches, 16-bit arithmetic.
inline uint8_t average_of(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a + b) >> 1); }
inline uint8_t paeth_of(uint8_t a, uint8_t b, uint8_t c) {
  const int16_t to_a = static_cast<int16_t>(std::abs(b - c));  // |(a + b - c) - a|
  const int16_t to_b = static_cast<int16_t>(std::abs(a - c));
  const int16_t to_c = static_cast<int16_t>(std::abs(a + b - 2 * c));
  const uint8_t b_or_c = to_b <= to_c ? b : c;
  return to_a <= to_b && to_a <= to_c ? a : b_or_c;
}

// n log2(n) in 1/256 bits, for the counts of a row's bytes (rows hold at
// most 4 x kMaxSide bytes).
class CountBits {
 public:
  CountBits() : table_(4 * size_t{kMaxSide} + 1) {
    for (size_t n = 2; n < table_.size(); ++n) {
      const double bits = static_cast<double>(n) * std::log2(static_cast<double>(n));
      table_[n] = static_cast<uint32_t>(std::lround(256.0 * bits));
    }
  }
  uint32_t operator()(uint32_t count) const { return table_[count]; }

 private:
  std::vector<uint32_t> table_;
};

// Of a row's bytes, the runs of this many that are counted, every other
// one: counting half the row changed a photograph's bytes by 0.02 %.
constexpr size_t kCountedRun = 64;

// The sum of n log2(n) over the counts of each byte value in `bytes` (half
// of them, in runs): the larger, the fewer bits the bytes take coded by
// their own frequencies (size log2(size) less this sum).
uint64_t order(const uint8_t* bytes, size_t size) {
  static const CountBits bits;
  // Two tables, so that runs of one value do not wait on one counter.
  uint32_t counts[2][256] = {};
  for (size_t start = 0; start < size; start += 2 * kCountedRun) {
    const size_t end = std::min(size, start + kCountedRun);
    size_t i = start;
    for (; i + 2 <= end; i += 2) {
      ++counts[0][bytes[i]];
      ++counts[1][bytes[i + 1]];
    }
    if (i < end) ++counts[0][bytes[i]];
  }
  uint64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += bits(counts[0][v] + counts[1][v]);
  return sum;
}

// One filter's bytes for byte `bpp` on; each a loop of its own with one
// output, for the compiler to vectorise.
void sub_bytes(const uint8_t* __restrict row, size_t size, size_t bpp, uint8_t* __restrict out) {
  for (size_t i = bpp; i < size; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
}
void up_bytes(const uint8_t* __restrict row, const uint8_t* __restrict above, size_t size,
              size_t bpp, uint8_t* __restrict out) {
  for (size_t i = bpp; i < size; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
}
void average_bytes(const uint8_t* __restrict row, const uint8_t* __restrict above, size_t size,
                   size_t bpp, uint8_t* __restrict out) {
  for (size_t i = bpp; i < size; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - average_of(row[i - bpp], above[i]));
  }
}
void paeth_bytes(const uint8_t* __restrict row, const uint8_t* __restrict above, size_t size,
                 size_t bpp, uint8_t* __restrict out) {
  for (size_t i = bpp; i < size; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - paeth_of(row[i - bpp], above[i], above[i - bpp]));
  }
}

// Filters `row` (`size` bytes, `bpp` bytes a pixel) against the row above
// it into out[0] (the filter type) and out[1 .. size], taking the filter
// whose bytes have the least entropy as a set of byte values: a stand-in
// for the one that compresses best, which on photographs gives 1.2 to
// 1.5 % fewer bytes than libpng's choice (the least sum of the bytes read
// as signed) for a tenth more time. `scratch` holds 4 x size bytes: the
// candidates of Sub, Up, Average and Paeth. Left of the row, a and c are
// 0: there Sub leaves the byte, and Average and Paeth predict from above.
void filter_row(const uint8_t* row, const uint8_t* above, size_t size, size_t bpp,
                uint8_t* scratch, uint8_t* out) {
  uint8_t* const candidate[5] = {const_cast<uint8_t*>(row), scratch, scratch + size,
                                 scratch + 2 * size, scratch + 3 * size};
  uint8_t* const sub = candidate[1];
  uint8_t* const up = candidate[2];
  uint8_t* const average = candidate[3];
  uint8_t* const paeth = candidate[4];
  for (size_t i = 0; i < bpp; ++i) {
    sub[i] = row[i];
    up[i] = static_cast<uint8_t>(row[i] - above[i]);
    average[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
    paeth[i] = static_cast<uint8_t>(row[i] - above[i]);
  }
  sub_bytes(row, size, bpp, sub);
  up_bytes(row, above, size, bpp, up);
  average_bytes(row, above, size, bpp, average);
  paeth_bytes(row, above, size, bpp, paeth);
  int best = 0;
  uint64_t best_order = order(row, size);
  for (int type = 1; type < 5; ++type) {
    const uint64_t candidate_order = order(candidate[type], size);
    if (candidate_order > best_order) {
      best = type;
      best_order = candidate_order;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, candidate[best], size);
}

// What one compressing thread owns: libdeflate's compressor.
struct Compressor {
  libdeflate_compressor* deflater = libdeflate_alloc_compressor(kDeflateLevel);

  Compressor() = default;
  ~Compressor() {
    if (deflater != nullptr) libdeflate_free_compressor(deflater);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  bool ready() const { return deflater != nullptr; }
};

// A band's rows filtered and deflated, in one of the buffers a picture's
// bands take turns in. Buffers are left uninitialised: the pages of
// compressed data a band does not fill are never touched.
struct Band {
  std::unique_ptr<uint8_t[]> rows;      // two rows in the stored layout, four filtered
  std::unique_ptr<uint8_t[]> filtered;  // the band's rows, filtered
  std::unique_ptr<uint8_t[]> deflated;
  size_t deflated_capacity = 0;
  size_t filtered_size = 0;
  size_t deflated_size = 0;
  bool ok = false;
  bool done = false;  // compressed, not yet written
};

// libdeflate writes whole streams, each ending in a block marked final.
// All but a picture's last band become part of one stream: the final mark
// is cleared, and an empty stored block brings the stream to a byte
// boundary where the next band's blocks can start. Walking the blocks
// without inflating them finds where the last one starts (and checks the
// stream).
bool continue_stream(Band& band) {
  uint8_t* const start = band.deflated.get();
  DeflateEnd found;
  if (!find_deflate_end(start, band.deflated_size, &found)) return false;
  uint8_t& header = start[found.final_bit / 8];
  header = static_cast<uint8_t>(header & ~(1u << found.final_bit % 8));
  const unsigned padding = found.padding;
  // A stored block's header is three zero bits, then zeros to the byte
  // boundary, then the lengths 0 and 0xffff. The padding (the last byte's
  // high bits) is cleared, so the header fits in it when there are three
  // bits of it.
  uint8_t& end = start[band.deflated_size - 1];
  end = static_cast<uint8_t>(end & ((1u << (8 - padding)) - 1));
  static const uint8_t kEmptyStored[5] = {0, 0, 0, 0xff, 0xff};
  const size_t skip = padding >= 3 ? 1 : 0;
  std::memcpy(start + band.deflated_size, kEmptyStored + skip, sizeof kEmptyStored - skip);
  band.deflated_size += sizeof kEmptyStored - skip;
  return true;
}

// The rows of one band of a picture.
struct BandRows {
  uint32_t first = 0;
  uint32_t count = 0;
  bool last = false;
};

struct ImageRows {
  host_platform::OwnedBitmap* image = nullptr;
  Storage storage{};
  size_t bpp = 0;
  size_t row_bytes = 0;
  uint32_t band_rows = 0;
  size_t bands = 0;

  size_t band_bytes() const { return size_t{band_rows} * (row_bytes + 1); }

  BandRows band(size_t index) const {
    const uint32_t height = image->bitmap.info.height;
    BandRows rows;
    rows.first = static_cast<uint32_t>(index * band_rows);
    rows.count = std::min(band_rows, height - rows.first);
    rows.last = index + 1 == bands;
    return rows;
  }
};

void compress_band(const ImageRows& picture, const BandRows& rows, Compressor& compressor,
                   Band& band) {
  const uint32_t width = picture.image->bitmap.info.width;
  const size_t row_bytes = picture.row_bytes;
  uint8_t* packed[2] = {band.rows.get(), band.rows.get() + row_bytes};
  uint8_t* const scratch = band.rows.get() + 2 * row_bytes;
  // The row above the band's first; zeros above the picture.
  if (rows.first == 0) {
    std::memset(packed[1], 0, row_bytes);
  } else {
    pack_row(picture.image->pixel(0, rows.first - 1), width, picture.storage, packed[1]);
  }
  uint8_t* out = band.filtered.get();
  for (uint32_t y = rows.first; y < rows.first + rows.count; ++y) {
    std::swap(packed[0], packed[1]);  // packed[0]: the row above
    pack_row(picture.image->pixel(0, y), width, picture.storage, packed[1]);
    filter_row(packed[1], packed[0], row_bytes, picture.bpp, scratch, out);
    out += row_bytes + 1;
  }
  band.filtered_size = static_cast<size_t>(out - band.filtered.get());
  band.deflated_size =
      libdeflate_deflate_compress(compressor.deflater, band.filtered.get(), band.filtered_size,
                                  band.deflated.get(), band.deflated_capacity - kStoredBlockBytes);
  band.ok = band.deflated_size > 0 && (rows.last || continue_stream(band));
}

// Writes one chunk; false when the file does not take it.
bool write_chunk_part(std::FILE* file, const uint8_t* data, size_t size, uint32_t* crc) {
  *crc = libdeflate_crc32(*crc, data, size);
  return std::fwrite(data, 1, size, file) == size;
}

void put_big_endian(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The image data: one IDAT chunk a band, written as bands are done and in
// their order. Several threads filter and compress bands at once, at most
// two a thread ahead of the one being written, so that memory stays
// bounded whatever the picture's size; bands are compressed alone and
// their size depends on the picture only, so the bytes do not depend on the
// threads. Threads the run has spare (another result's writer done) join
// while the bands last.
class ImageData {
 public:
  ImageData(std::FILE* file, const ImageRows& picture) : file_(file), picture_(picture) {}

  // False with `error` set when memory runs out or the file cannot be
  // written.
  bool write(const WriteOptions& options, std::string* error) {
    const unsigned threads = threads_for(options.threads, picture_.bands);
    spare_ = options.spare;
    most_threads_ =
        threads_for(threads + (spare_ != nullptr ? spare_->most() : 0), picture_.bands);
    try {
      // Buffers are taken from memory when first used.
      buffers_.resize(buffers_for(most_threads_, picture_.bands));
      slot_of_.assign(picture_.bands, kNoSlot);
      free_.reserve(buffers_.size());
      for (size_t i = buffers_.size(); i-- > 0;) free_.push_back(i);
      helpers_.reserve(most_threads_);
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      return false;
    }
    for (unsigned i = 1; i < threads; ++i) {
      if (!start_helper()) break;  // fewer threads, same bytes
    }
    const bool ok = lead(error);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    if (spare_ != nullptr) spare_->give(borrowed_);
    return ok;
  }

 private:
  static constexpr size_t kNoSlot = ~size_t{0};

  bool start_helper() {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::exception&) {
      return false;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    ++running_;
    return true;
  }

  // A spare thread of the run, when there are bands it could take.
  void borrow_threads() {
    if (spare_ == nullptr) return;
    while (helpers_.size() + 1 < most_threads_) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (picture_.bands - next_band_ <= running_) return;
      }
      if (!spare_->take()) return;
      if (!start_helper()) {
        spare_->give(1);
        return;
      }
      ++borrowed_;
    }
  }

  // Compresses bands until none is left to take, or the run stops.
  void help() {
    Compressor compressor;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!compressor.ready()) {
      stop_ = failed_ = true;
      wake_.notify_all();
      return;
    }
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || next_band_ == picture_.bands || can_take(); });
      if (stop_ || next_band_ == picture_.bands) return;
      if (!compress_next(compressor, lock)) return;
    }
  }

  bool can_take() const {
    const size_t ahead = kBandsAheadPerThread * running_;
    return next_band_ < picture_.bands && !free_.empty() && next_band_ - next_write_ < ahead;
  }

  // Takes the next band and a buffer for it, compresses it unlocked, and
  // marks it done. False when memory runs out.
  bool compress_next(Compressor& compressor, std::unique_lock<std::mutex>& lock) {
    const size_t index = next_band_++;
    const size_t slot = free_.back();  // the buffer used last: still in the caches
    free_.pop_back();
    slot_of_[index] = slot;
    Band& band = buffers_[slot];
    lock.unlock();
    bool ok = true;
    try {
      if (band.filtered == nullptr) {
        band.rows.reset(new uint8_t[kBandRows * picture_.row_bytes]);
        band.filtered.reset(new uint8_t[picture_.band_bytes()]);
        band.deflated_capacity = deflated_capacity(picture_.band_bytes());
        band.deflated.reset(new uint8_t[band.deflated_capacity]);
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (ok) compress_band(picture_, picture_.band(index), compressor, band);
    lock.lock();
    if (!ok || !band.ok) {
      stop_ = failed_ = true;
      if (!ok) out_of_memory_ = true;
    }
    band.done = true;
    wake_.notify_all();
    return !failed_;
  }

  // The calling thread writes each band as soon as it is done, in order,
  // and compresses when there is nothing to write.
  bool lead(std::string* error) {
    Compressor compressor;
    if (!compressor.ready()) {
      *error = "out of memory";
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_write_ < picture_.bands) {
      if (failed_) {
        *error = out_of_memory_ ? "out of memory" : "cannot compress the image data";
        return false;
      }
      const size_t slot = slot_of_[next_write_];
      if (slot != kNoSlot && buffers_[slot].done) {
        lock.unlock();
        const bool written = write_band(buffers_[slot], next_write_);
        const int write_errno = errno;
        lock.lock();
        if (!written) {
          *error = std::strerror(write_errno);
          return false;
        }
        buffers_[slot].done = false;
        free_.push_back(slot);
        ++next_write_;
        wake_.notify_all();
      } else if (can_take()) {
        lock.unlock();
        borrow_threads();
        lock.lock();
        if (can_take()) compress_next(compressor, lock);
      } else {
        wake_.wait(lock);
      }
    }
    return true;
  }

  bool write_band(const Band& band, size_t index) {
    static const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
    const bool first = index == 0, last = index + 1 == picture_.bands;
    adler_ = libdeflate_adler32(adler_, band.filtered.get(), band.filtered_size);
    uint8_t length[4], checksum[4], crc_bytes[4];
    put_big_endian(static_cast<uint32_t>(band.deflated_size + (first ? 2 : 0) + (last ? 4 : 0)),
                   length);
    put_big_endian(adler_, checksum);
    uint32_t crc = 0;
    bool ok = std::fwrite(length, 1, 4, file_) == 4 && write_chunk_part(file_, kIdat, 4, &crc);
    if (ok && first) ok = write_chunk_part(file_, kZlibHeader, sizeof kZlibHeader, &crc);
    ok = ok && write_chunk_part(file_, band.deflated.get(), band.deflated_size, &crc);
    if (ok && last) ok = write_chunk_part(file_, checksum, 4, &crc);
    put_big_endian(crc, crc_bytes);
    return ok && std::fwrite(crc_bytes, 1, 4, file_) == 4;
  }

  std::FILE* const file_;
  const ImageRows& picture_;
  SpareThreads* spare_ = nullptr;
  unsigned most_threads_ = 1;
  unsigned borrowed_ = 0;              // from spare_, given back at the end
  std::vector<std::thread> helpers_;  // started and joined by the calling thread
  std::vector<Band> buffers_;
  uint32_t adler_ = 1;  // of the filtered rows written so far

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<size_t> free_;     // buffers without a band
  std::vector<size_t> slot_of_;  // each band's buffer, once taken
  size_t running_ = 1;           // threads compressing, the calling one included
  size_t next_band_ = 0;         // to be compressed
  size_t next_write_ = 0;
  bool stop_ = false;
  bool failed_ = false;
  bool out_of_memory_ = false;
};

// How a picture of width x height with `bpp` bytes a pixel is cut into
// bands.
ImageRows band_layout(uint32_t width, uint32_t height, size_t bpp) {
  ImageRows rows;
  rows.bpp = bpp;
  rows.row_bytes = bpp * width;
  rows.band_rows = static_cast<uint32_t>(std::max<size_t>(1, kBandBytes / (rows.row_bytes + 1)));
  rows.bands = (height + rows.band_rows - 1) / rows.band_rows;
  return rows;
}

ImageRows image_rows(host_platform::OwnedBitmap& image, const Storage& storage) {
  const AndroidBitmapInfo& info = image.bitmap.info;
  ImageRows rows =
      band_layout(info.width, info.height, (storage.gray ? 1 : 3) + (storage.alpha ? 1 : 0));
  rows.image = &image;
  rows.storage = storage;
  return rows;
}

struct WriteState : PngContext {
  host_platform::OwnedBitmap* image = nullptr;
  const KeptData* kept = nullptr;
  Storage storage{};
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
  return true;
}

// After the image data: the end chunk, and the stream flushed.
bool finish(WriteState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;
  static const png_byte kIend[5] = {'I', 'E', 'N', 'D', '\0'};
  png_write_chunk(state.png, kIend, nullptr, 0);
  png_write_flush(state.png);
  return true;
}

bool write_png(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& image,
               const WriteOptions& options, std::string* error) {
  WriteState state;
  state.file = file;
  state.image = &image;
  state.kept = &kept;
  state.storage = choose_storage(image, kept, options.content);
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  bool ok = false;
  std::string problem;
  if (state.info == nullptr) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
  } else if (encode(state)) {
    // libpng writes straight to the file, unbuffered, so the image data
    // follows through the same stream, written here: libpng's errors jump,
    // and the threads compressing it must be joined first.
    const ImageRows rows = image_rows(image, state.storage);
    ImageData data(file, rows);
    ok = data.write(options, &problem) && finish(state);
  }
  png_destroy_write_struct(state.png != nullptr ? &state.png : nullptr,
                           state.info != nullptr ? &state.info : nullptr);
  if (!ok) {
    // A failed fwrite (a full disk) reaches us as libpng's "Write Error".
    // The image data's own failures say why at once.
    *error = !problem.empty()                             ? problem
             : std::ferror(file) && state.saved_errno != 0 ? std::strerror(state.saved_errno)
                                                           : state.message;
  }
  return ok;
}

// The size in the IHDR chunk, which follows the signature.
bool png_header_size(std::FILE* file, uint32_t* width, uint32_t* height) {
  uint8_t start[24];
  if (std::fread(start, 1, sizeof start, file) != sizeof start ||
      std::memcmp(start + 12, "IHDR", 4) != 0) {
    return false;
  }
  *width = png_get_uint_32(start + 16);
  *height = png_get_uint_32(start + 20);
  return true;
}

}  // namespace

uint64_t png_write_memory(uint32_t width, uint32_t height, unsigned threads) {
  const ImageRows rows = band_layout(width, height, 4);
  const uint64_t band =
      kBandRows * rows.row_bytes + rows.band_bytes() + deflated_capacity(rows.band_bytes());
  return std::max(1u, threads) * (kBandsAheadPerThread * band + kThreadBytes);
}

const PictureFormat kPngFormat = {"PNG", ".png", sniff_png, read_png, write_png, png_header_size};

}  // namespace brenvik_tool
