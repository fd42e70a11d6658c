// JPEG files through libjpeg-turbo's libjpeg API: baseline, progressive and
// arithmetic-coded, gray or YCbCr or RGB, any chroma subsampling, read as
// RGBA with their ICC profile, EXIF and XMP; results written as JPEGs with
// the original's subsampling, or the nearest one libjpeg can write.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "picture_format.h"
#include "pixel_memory.h"

// A progressive (or any multi-scan) JPEG is decoded through arrays of the
// whole picture's coefficients that libjpeg-turbo allocates for itself: 6
// bytes a pixel at 4:4:4, 3 at 4:2:0, 2 for gray, all of it pages a fresh
// process faults in (24 MB for a 2560x1600 photo). The reader lends those
// arrays pixel memory that the picture's results take next (read_jpeg), so
// that the first result finds its pages there. libjpeg-turbo gets its large
// objects from jpeg_get_large() and gives them back through
// jpeg_free_large() (its system-dependent memory interface, jmemsys.h), both
// called through the dynamic linker: the definitions below take the place of
// its own, which call malloc() and free(). A libjpeg that binds them to its
// own leaves the loan unused: a result's memory, taken early.
namespace brenvik_tool {
namespace {

struct LargeMemoryLoan {
  const void* borrower = nullptr;  // the decompressor it is lent to
  uint8_t* memory = nullptr;
  size_t size = 0;
  size_t used = 0;
};
// The loan of the decoding on this thread, if any.
thread_local LargeMemoryLoan* t_loan = nullptr;

// The coefficient arrays are the objects lent for; the rest are small.
constexpr size_t kLentFrom = size_t{64} << 10;
// What libjpeg adds to an object (its pool header and alignment) and the
// loan's own alignment, with room to spare.
constexpr size_t kObjectOverhead = 256;

}  // namespace
}  // namespace brenvik_tool

extern "C" void* jpeg_get_large(j_common_ptr cinfo, size_t bytes) {
  brenvik_tool::LargeMemoryLoan* loan = brenvik_tool::t_loan;
  if (loan != nullptr && loan->borrower == cinfo && bytes >= brenvik_tool::kLentFrom) {
    const size_t at = (loan->used + 63) / 64 * 64;
    if (at <= loan->size && bytes <= loan->size - at) {
      loan->used = at + bytes;
      return loan->memory + at;
    }
  }
  return std::malloc(bytes);
}

extern "C" void jpeg_free_large(j_common_ptr, void* object, size_t) {
  const brenvik_tool::LargeMemoryLoan* loan = brenvik_tool::t_loan;
  const auto* at = static_cast<const uint8_t*>(object);
  if (loan != nullptr && at >= loan->memory && at < loan->memory + loan->size) return;
  std::free(object);
}

namespace brenvik_tool {
namespace {

const JOCTET kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
// XMP's APP1 marker starts with this namespace and its terminating NUL.
const char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";
static_assert(kMaxJpegXmpBytes + sizeof kXmpNamespace == 65533, "an APP1 marker's data");
// A Photoshop APP13 marker, which carries IPTC as image resource 0x0404,
// starts with this and its NUL.
const char kPhotoshopHeader[] = "Photoshop 3.0";
constexpr size_t kMaxMarkerData = 65533;
constexpr int kDefaultQuality = 90;  // a marker's length field counts itself

// A progressive file may hold any number of scans, each a pass over the
// whole picture: a small file could keep the decoder busy for minutes.
// Real encoders write at most a few dozen.
constexpr int kMaxScans = 500;

// What the scans cost is bounded as well: a few hundred bytes of scans can
// ask the decoder to pass over the blocks of a large picture hundreds of
// times, each pass all but empty in the file. A scan's work is its blocks
// times what one block costs in its kind of scan, in units of about 4 ns
// (measured on flat pictures, where a scan costs its blocks and next to
// nothing in the file; AMD EPYC, Zen 5).
uint64_t scan_work(const jpeg_decompress_struct& cinfo) {
  const uint64_t blocks = uint64_t{cinfo.MCUs_per_row} * cinfo.MCU_rows_in_scan *
                          static_cast<unsigned>(cinfo.blocks_in_MCU);
  unsigned per_block;
  if (!cinfo.progressive_mode) {
    per_block = 5;  // all of each block's coefficients
  } else if (cinfo.Ss == 0) {
    per_block = cinfo.Ah == 0 ? 7 : 3;  // DC: first scan, refinement
  } else if (cinfo.Ah == 0) {
    per_block = 2;  // AC first scan: a run of empty blocks is skipped
  } else {
    // AC refinement: every coefficient of the band is looked at.
    per_block = 5 + static_cast<unsigned>(cinfo.Se - cinfo.Ss + 1) / 8;
  }
  return blocks * per_block;
}

// The work a file may ask for: a fixed part for small pictures, enough for
// the fewest scans a progressive picture can have (a DC and an AC scan of
// each component) over every block of the picture, and more for every byte
// of the file, since scans that carry a photograph's detail carry bytes.
// libjpeg's own progressive scans need about 30 units a block, which even a
// flat picture's DC scans (2 bits a block) pay for; photographs take a few
// percent of their allowance, and scripts of a hundred scans pass from
// 1 byte a block. A 16384x4096 gray picture in 200 KB gets 45 million
// units, a quarter of a second of its scans.
constexpr uint64_t kFixedWork = uint64_t{8} << 20;
constexpr uint64_t kWorkPerBlock = 12;
constexpr uint64_t kWorkPerByte = 128;

uint64_t work_allowed(const jpeg_decompress_struct& cinfo, uint64_t file_size) {
  uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    blocks += uint64_t{component.width_in_blocks} * component.height_in_blocks;
  }
  return kFixedWork + kWorkPerBlock * blocks + kWorkPerByte * file_size;
}

// libjpeg reports errors by calling error_exit, which must not return: it
// long-jumps back to the frame that called setjmp. Everything a decode or
// encode changes after setjmp lives in the state structs below, outside
// that frame.
struct JpegError {
  jpeg_error_mgr manager;  // first: libjpeg sees the struct as this
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  int saved_errno = 0;  // errno when libjpeg gave up, for failed reads and writes
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  error->saved_errno = errno;
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

// A warning (the data ends early, a corrupt segment) means the decoder has
// made up pixels, usually gray ones, for what it could not read: that is a
// damaged file, not a picture. Trace messages (level 0 and up) are dropped,
// and so is the warning of an unknown JFIF revision: it says nothing of the
// pixels.
void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code != JWRN_JFIF_MAJOR) on_jpeg_error(cinfo);
}

void fail_with(j_common_ptr cinfo, const char* message) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  std::snprintf(error->message, sizeof error->message, "%s", message);
  error->manager.msg_code = 0;
  std::longjmp(error->jump, 1);
}

void use_error_handlers(JpegError& error) {
  jpeg_std_error(&error.manager);
  error.manager.error_exit = on_jpeg_error;
  error.manager.emit_message = on_jpeg_message;
}

// libjpeg's progress monitor, called before each row of MCUs it decodes, the
// first row of each scan included: each scan is counted, and refused, before
// any of it is decoded.
struct ScanMonitor {
  jpeg_progress_mgr manager{};  // first: libjpeg sees the struct as this
  uint64_t file_size = 0;
  int scans_counted = 0;
  uint64_t work = 0;
  uint64_t allowed = 0;
  std::string* problem = nullptr;  // set when the work is refused
};

struct ReadState {
  jpeg_decompress_struct cinfo;
  JpegError error;
  ScanMonitor progress;
  std::FILE* file = nullptr;
  KeptData* kept = nullptr;
  host_platform::OwnedBitmap* bitmap = nullptr;  // owned by read_jpeg
  LargeMemoryLoan* loan = nullptr;
  JOCTET* icc = nullptr;                         // malloc'ed by libjpeg
  unsigned icc_size = 0;
  std::string problem;
  bool cmyk = false;
  bool gray = false;  // stored as gray levels
};

void on_progress(j_common_ptr common) {
  auto* monitor = reinterpret_cast<ScanMonitor*>(common->progress);
  const auto& cinfo = *reinterpret_cast<j_decompress_ptr>(common);
  if (cinfo.input_scan_number == monitor->scans_counted) return;
  monitor->scans_counted = cinfo.input_scan_number;
  if (cinfo.input_scan_number > kMaxScans) fail_with(common, "the file has more than 500 scans");
  monitor->work += scan_work(cinfo);
  if (monitor->work > monitor->allowed) {
    *monitor->problem = "its scans would take too long to decode: more work than a " +
                        std::to_string(cinfo.image_width) + "x" +
                        std::to_string(cinfo.image_height) + " picture in " +
                        std::to_string(monitor->file_size) + " bytes can need (at scan " +
                        std::to_string(cinfo.input_scan_number) + ")";
    fail_with(common, "");
  }
}
static_assert(kMaxScans == 500, "the message above says kMaxScans");

void keep_markers(ReadState& state) {
  jpeg_decompress_struct& cinfo = state.cinfo;
  KeptData& kept = *state.kept;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 13) {
      if (kept.iptc.empty() && m->data_length > sizeof kPhotoshopHeader &&
          std::memcmp(m->data, kPhotoshopHeader, sizeof kPhotoshopHeader) == 0) {
        const std::vector<uint8_t> iptc = iptc_of_photoshop_resources(
            m->data + sizeof kPhotoshopHeader, m->data_length - sizeof kPhotoshopHeader);
        keep_block(kept, KeptBlock::kIptc, iptc.data(), iptc.size());
      }
      continue;
    }
    if (m->marker != JPEG_APP0 + 1) continue;
    if (kept.exif.empty() && m->data_length > sizeof kExifHeader &&
        std::memcmp(m->data, kExifHeader, sizeof kExifHeader) == 0) {
      keep_block(kept, KeptBlock::kExif, m->data + sizeof kExifHeader,
                 m->data_length - sizeof kExifHeader);
      drop_exif_thumbnail(kept.exif);
    } else if (kept.xmp.empty() && m->data_length > sizeof kXmpNamespace &&
               std::memcmp(m->data, kXmpNamespace, sizeof kXmpNamespace) == 0) {
      keep_block(kept, KeptBlock::kXmp, m->data + sizeof kXmpNamespace,
                 m->data_length - sizeof kXmpNamespace);
    }
  }
  // Markers that do not make one profile are a warning, which would refuse
  // the picture; its pixels are whole, so it goes without the profile.
  void (*emit_message)(j_common_ptr, int) = cinfo.err->emit_message;
  cinfo.err->emit_message = [](j_common_ptr, int) {};
  const bool has_icc = jpeg_read_icc_profile(&cinfo, &state.icc, &state.icc_size);
  cinfo.err->emit_message = emit_message;
  if (has_icc) keep_block(kept, KeptBlock::kIcc, state.icc, state.icc_size);
  kept.has_jfif = cinfo.saw_JFIF_marker != 0;
  kept.density_unit = cinfo.density_unit;
  kept.x_density = cinfo.X_density;
  kept.y_density = cinfo.Y_density;
  if (cinfo.num_components == 3) {
    for (int c = 0; c < 3; ++c) {
      kept.sampling[c][0] = static_cast<uint8_t>(cinfo.comp_info[c].h_samp_factor);
      kept.sampling[c][1] = static_cast<uint8_t>(cinfo.comp_info[c].v_samp_factor);
    }
  }
}

// Lends the coefficient arrays of a multi-scan JPEG at least as much
// memory as a result of it takes, and as much as the arrays need
// (libjpeg's jinit_d_coef_controller: each component's blocks, rounded up to
// whole MCUs).
void lend_large_memory(const jpeg_decompress_struct& cinfo, LargeMemoryLoan& loan) {
  size_t arrays = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const auto whole = [](size_t blocks, int samples) {
      return (blocks + static_cast<size_t>(samples) - 1) / static_cast<size_t>(samples) *
             static_cast<size_t>(samples);
    };
    arrays += whole(comp.width_in_blocks, comp.h_samp_factor) *
                  whole(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK) +
              kObjectOverhead;
  }
  const size_t bytes = std::max(4 * size_t{cinfo.image_width} * cinfo.image_height, arrays);
  loan.memory = take_pixel_memory(bytes);
  loan.size = loan.memory != nullptr ? pixel_memory_capacity(bytes) : 0;
  loan.used = 0;
}

// True when the whole picture is in state.bitmap; otherwise state.error
// (or state.problem, state.cmyk) says why not.
bool decode(ReadState& state) {
  if (setjmp(state.error.jump)) return false;

  jpeg_decompress_struct& cinfo = state.cinfo;
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, state.file);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);  // EXIF, XMP
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);  // ICC profile
  jpeg_save_markers(&cinfo, JPEG_APP0 + 13, 0xffff);  // IPTC
  jpeg_read_header(&cinfo, TRUE);

  state.problem = size_problem(cinfo.image_width, cinfo.image_height);
  if (!state.problem.empty()) fail_with(reinterpret_cast<j_common_ptr>(&cinfo), "");
  state.gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      state.cmyk = true;
      return false;
    default:
      fail_with(reinterpret_cast<j_common_ptr>(&cinfo), "its colour space is not gray, YCbCr or RGB");
  }
  keep_markers(state);

  // libjpeg-turbo converts every stored colour space to RGBA itself, alpha
  // 255, straight into the bitmap's rows. The accurate integer transform is
  // kept: with libjpeg-turbo's vector code the fast one saved 1 to 7 % of
  // the decoding time of 4 to 15 MP photographs.
  cinfo.out_color_space = JCS_EXT_RGBA;
  cinfo.dct_method = JDCT_ISLOW;
  state.progress.manager.progress_monitor = on_progress;
  state.progress.problem = &state.problem;
  state.progress.allowed = work_allowed(cinfo, state.progress.file_size);
  cinfo.progress = &state.progress.manager;
  if (jpeg_has_multiple_scans(&cinfo)) lend_large_memory(cinfo, *state.loan);
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 4 || cinfo.output_width != cinfo.image_width ||
      cinfo.output_height != cinfo.image_height) {
    fail_with(reinterpret_cast<j_common_ptr>(&cinfo), "unexpected pixel layout after conversion to RGBA");
  }
  state.bitmap = new_bitmap(cinfo.output_width, cinfo.output_height);
  if (state.bitmap == nullptr) fail_with(reinterpret_cast<j_common_ptr>(&cinfo), "out of memory");
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION first = cinfo.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = state.bitmap->pixel(0, first + i);
    jpeg_read_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

bool sniff_jpeg(const uint8_t* start, size_t size) {
  return size >= 3 && start[0] == 0xff && start[1] == 0xd8 && start[2] == 0xff;
}

bool read_jpeg(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error) {
  ReadState state;
  std::memset(&state.cinfo, 0, sizeof state.cinfo);
  use_error_handlers(state.error);
  state.cinfo.err = &state.error.manager;
  state.file = file;
  state.kept = picture->kept.get();
  // Unknown (0), the scans get no allowance for their bytes.
  state.progress.file_size = file_size(file);
  LargeMemoryLoan loan;
  loan.borrower = &state.cinfo;
  state.loan = &loan;
  t_loan = &loan;
  const bool ok = decode(state);
  jpeg_destroy_decompress(&state.cinfo);
  // libjpeg has given back all it took: the memory is for the results.
  t_loan = nullptr;
  if (loan.memory != nullptr) give_pixel_memory(loan.memory);
  std::free(state.icc);
  picture->pixels.reset(state.bitmap);
  if (ok) {
    // A JPEG holds no alpha: every pixel was read with alpha 255.
    picture->content.opaque = Known::kYes;
    if (state.gray) picture->content.gray = Known::kYes;
    return true;
  }

  picture->pixels.reset();
  if (state.cmyk) {
    *error = quoted + " is a CMYK JPEG, which brenvik does not convert";
  } else if (std::ferror(file)) {
    // libjpeg's file reader takes a failed read for the end of the file.
    *error = "cannot read " + quoted + ": " + std::strerror(state.error.saved_errno);
  } else {
    const std::string reason = !state.problem.empty() ? state.problem
                               : state.error.manager.msg_code == JWRN_JPEG_EOF
                                   ? std::string("the file ends too early")
                                   : std::string(state.error.message);
    *error = "cannot decode " + quoted + ": " + reason;
  }
  return false;
}

struct WriteState {
  jpeg_compress_struct cinfo;
  JpegError error;
  std::FILE* file = nullptr;
  host_platform::OwnedBitmap* image = nullptr;
  const KeptData* kept = nullptr;
  Storage storage{};
  int quality = kDefaultQuality;
  std::vector<JSAMPLE> row;     // a translucent result's row, over white
  std::vector<JOCTET> marker;  // an APP1 or APP13 marker's data
};

// Whether libjpeg can write `sampling` (h and v factors of Y, Cb, Cr):
// every factor 1 to 4 and dividing the largest of its axis, and at most 10
// blocks in an MCU, as the three components go in one interleaved scan.
bool writable(const int (&sampling)[3][2]) {
  int blocks = 0;
  for (int axis = 0; axis < 2; ++axis) {
    int largest = 0;
    for (int c = 0; c < 3; ++c) largest = std::max(largest, sampling[c][axis]);
    for (int c = 0; c < 3; ++c) {
      const int factor = sampling[c][axis];
      if (factor < 1 || factor > 4 || largest % factor != 0) return false;
    }
  }
  for (int c = 0; c < 3; ++c) blocks += sampling[c][0] * sampling[c][1];
  return blocks <= C_MAX_BLOCKS_IN_MCU;
}

// A result's subsampling: the original's when libjpeg can write it;
// otherwise the writable one nearest to it, where a component's resolution
// on an axis is its factor against the largest one, and the distance is the
// number of halvings (log2, summed over components and axes) by which the
// two differ. Of equally near ones, the one keeping more chroma detail, then
// more of it vertically (subsampled across, as 4:2:2 and 4:1:1 are), then
// the smaller MCU. A progressive original with Y 4x4 and Cb, Cr 1x1 (18
// blocks, read in scans of one component) is written with Y 4x2. False when
// the original has none (it is not a colour JPEG).
bool result_sampling(const uint8_t (&original)[3][2], int (&chosen)[3][2]) {
  int wanted[3][2];
  for (int c = 0; c < 3; ++c) {
    for (int axis = 0; axis < 2; ++axis) wanted[c][axis] = original[c][axis];
  }
  if (writable(wanted)) {
    std::memcpy(chosen, wanted, sizeof chosen);
    return true;
  }
  for (int c = 0; c < 3; ++c) {
    for (int axis = 0; axis < 2; ++axis) {
      if (wanted[c][axis] < 1 || wanted[c][axis] > 4) return false;
    }
  }
  // log2 of 1 to 4 in thousandths, so that ties are exact.
  static const int kLog2[5] = {0, 0, 1000, 1585, 2000};
  auto resolution = [](const int (&s)[3][2], int c, int axis) {
    return kLog2[s[c][axis]] - kLog2[std::max({s[0][axis], s[1][axis], s[2][axis]})];
  };
  // Lexicographic: distance, then less detail lost, vertical detail lost, blocks.
  using Score = std::array<int, 4>;
  Score best{};
  bool found = false;
  int candidate[3][2];
  for (int code = 0; code < 4096; ++code) {  // every factor 1 to 4, 2 bits each
    for (int i = 0; i < 6; ++i) candidate[i / 2][i % 2] = (code >> (2 * i) & 3) + 1;
    if (!writable(candidate)) continue;
    Score score{};
    for (int c = 0; c < 3; ++c) {
      for (int axis = 0; axis < 2; ++axis) {
        const int r = resolution(candidate, c, axis);
        score[0] += std::abs(r - resolution(wanted, c, axis));
        score[1] -= r;
        if (axis == 1) score[2] -= r;
        if (axis == 0) score[3] += candidate[c][0] * candidate[c][1];
      }
    }
    if (!found || score < best) {
      best = score;
      std::memcpy(chosen, candidate, sizeof chosen);
      found = true;
    }
  }
  return found;
}

void write_app(WriteState& state, int marker, const void* header, size_t header_size,
               const std::vector<uint8_t>& body) {
  if (body.empty() || header_size + body.size() > kMaxMarkerData) return;
  const auto* start = static_cast<const JOCTET*>(header);
  state.marker.assign(start, start + header_size);
  state.marker.insert(state.marker.end(), body.begin(), body.end());
  jpeg_write_marker(&state.cinfo, marker, state.marker.data(),
                    static_cast<unsigned>(state.marker.size()));
}

// IPTC as Photoshop writes it: APP13 with image resource 0x0404, unnamed.
void write_iptc(WriteState& state, const std::vector<uint8_t>& iptc) {
  if (iptc.empty()) return;
  std::vector<uint8_t> resource = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) {
    resource.push_back(static_cast<uint8_t>(iptc.size() >> shift));
  }
  resource.insert(resource.end(), iptc.begin(), iptc.end());
  if (resource.size() % 2 != 0) resource.push_back(0);
  write_app(state, JPEG_APP0 + 13, kPhotoshopHeader, sizeof kPhotoshopHeader, resource);
}

// A row of straight RGBA as it shows over white, in RGB or (gray) one level
// a pixel: what image viewers and page layouts show of a transparent
// picture, where the colour a transparent pixel happens to store would show
// instead if alpha were only dropped.
void flatten_row(const uint8_t* rgba, uint32_t width, bool gray, JSAMPLE* out) {
  const int channels = gray ? 1 : 3;
  for (uint32_t x = 0; x < width; ++x, rgba += 4) {
    const unsigned alpha = rgba[3];
    for (int c = 0; c < channels; ++c) {
      *out++ = static_cast<JSAMPLE>((rgba[c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
}

bool encode(WriteState& state) {
  if (setjmp(state.error.jump)) return false;

  jpeg_compress_struct& cinfo = state.cinfo;
  const KeptData& kept = *state.kept;
  const AndroidBitmapInfo& description = state.image->bitmap.info;
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, state.file);
  cinfo.image_width = description.width;
  cinfo.image_height = description.height;
  // A JPEG holds no alpha: libjpeg-turbo skips the fourth byte of opaque
  // RGBA, and translucent pixels are first put over white (flatten_row).
  // Opaque gray pixels go in as RGBA too, to a gray JPEG: libjpeg-turbo's
  // weights sum to exactly one, so r == g == b gives that level.
  const bool flatten = state.storage.alpha;
  cinfo.input_components = flatten ? (state.storage.gray ? 1 : 3) : 4;
  cinfo.in_color_space = !flatten ? JCS_EXT_RGBA : state.storage.gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (state.storage.gray) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&cinfo, state.quality, TRUE);
  // The standard Huffman tables. Tables made for the picture write 12 to
  // 17 % fewer bytes of a photograph, but take a second pass: reading a
  // 4 MP photograph and writing three results at once took 1.5 to 2 times
  // as long (AMD EPYC, Zen 3), the pass costing more than the decoding.
  cinfo.optimize_coding = FALSE;
  int sampling[3][2];
  if (!state.storage.gray && result_sampling(kept.sampling, sampling)) {
    for (int c = 0; c < 3; ++c) {
      cinfo.comp_info[c].h_samp_factor = sampling[c][0];
      cinfo.comp_info[c].v_samp_factor = sampling[c][1];
    }
  }
  // APP0 (JFIF) as the original had it; without one, EXIF's APP1 comes
  // first, as cameras write it.
  cinfo.write_JFIF_header = kept.has_jfif || kept.exif.empty();
  if (kept.has_jfif) {
    cinfo.density_unit = kept.density_unit;
    cinfo.X_density = kept.x_density;
    cinfo.Y_density = kept.y_density;
  }
  jpeg_start_compress(&cinfo, TRUE);
  write_app(state, JPEG_APP0 + 1, kExifHeader, sizeof kExifHeader, kept.exif);
  if (state.storage.with_icc) {
    jpeg_write_icc_profile(&cinfo, kept.icc.data(), static_cast<unsigned>(kept.icc.size()));
  }
  write_app(state, JPEG_APP0 + 1, kXmpNamespace, sizeof kXmpNamespace, kept.xmp);
  write_iptc(state, kept.iptc);

  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = state.image->pixel(0, cinfo.next_scanline);
    if (flatten) {
      flatten_row(row, description.width, state.storage.gray, state.row.data());
      row = state.row.data();
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

bool write_jpeg(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& image,
                const WriteOptions& options, std::string* error) {
  WriteState state;
  std::memset(&state.cinfo, 0, sizeof state.cinfo);
  use_error_handlers(state.error);
  state.cinfo.err = &state.error.manager;
  state.file = file;
  state.image = &image;
  state.kept = &kept;
  state.quality = options.quality > 0 ? std::min(100, options.quality) : kDefaultQuality;
  state.storage = choose_storage(image, kept, options.content);
  if (state.storage.alpha) {
    state.row.resize(size_t{image.bitmap.info.width} * (state.storage.gray ? 1 : 3));
  }
  const bool ok = encode(state);
  jpeg_destroy_compress(&state.cinfo);
  if (!ok) {
    // A failed fwrite (a full disk) reaches us as libjpeg's "Output file
    // write error".
    *error = std::ferror(file) && state.error.saved_errno != 0
                 ? std::strerror(state.error.saved_errno)
                 : state.error.message;
  }
  return ok;
}

// The size in the frame header (SOFn), found by walking the markers before
// it; libjpeg would read the same markers, saving or skipping each.
bool jpeg_header_size(std::FILE* file, uint32_t* width, uint32_t* height) {
  if (std::fgetc(file) != 0xff || std::fgetc(file) != 0xd8) return false;
  for (;;) {
    int marker = std::fgetc(file);
    if (marker != 0xff) return false;
    while (marker == 0xff) marker = std::fgetc(file);  // fill bytes
    if (marker == EOF) return false;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    const int high = std::fgetc(file), low = std::fgetc(file);
    if (high == EOF || low == EOF) return false;
    const int length = high << 8 | low;
    if (length < 2) return false;
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                       marker != 0xcc;
    if (frame) {
      uint8_t header[5];
      if (length < 7 || std::fread(header, 1, sizeof header, file) != sizeof header) return false;
      *height = uint32_t{header[1]} << 8 | header[2];
      *width = uint32_t{header[3]} << 8 | header[4];
      return *width != 0 && *height != 0;
    }
    if (marker == 0xda || marker == 0xd9) return false;  // image data before any frame
    if (std::fseek(file, length - 2, SEEK_CUR) != 0) return false;
  }
}

}  // namespace

// libjpeg compresses a strip of rows at a time: a few rows of each
// component at most 16 rows high, and its tables.
uint64_t jpeg_write_memory(uint32_t width, uint32_t) {
  return 64 * uint64_t{width} + (uint64_t{1} << 20);
}

const PictureFormat kJpegFormat = {
    "JPEG", ".jpg", sniff_jpeg, read_jpeg, write_jpeg, jpeg_header_size, {"jpg"}, {".jpeg", ".jpe"}};

}  // namespace brenvik_tool
