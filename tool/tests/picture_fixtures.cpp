/*
 * Writes small JPEG and PNG files with chosen colour types, scans and metadata through libjpeg and
 * libpng, reads such files back for comparison, and builds the ICC and EXIF blocks they carry.
 * Each image read or write is split in two. An outer function opens the file, fills a job struct
 * and releases everything afterwards, while an inner run_ function calls setjmp and does the
 * library work. A library error records a gtest failure and jumps back to that setjmp, so the
 * inner function returns false and the outer one still cleans up. A few helpers edit or assemble
 * the bytes of finished files directly.
 */
#include "picture_fixtures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace brenvik_tool_test {
namespace {

// Big-endian, as JPEG, ICC and the "MM" form of TIFF need: 0x0000f6d6 is stored as 00 00 f6 d6.
// The caller must have sized the buffer, since nothing here checks or grows it.
void put_32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void put_16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

// Reads what put_16 writes. Both bytes must exist, so callers test the size first.
uint16_t get_16(const Bytes& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// libjpeg's errors and warnings both fail the test and end the call.
struct JpegFixtureError {
  // Has to stay the first member: on_fixture_jpeg_error is handed only a pointer to this manager
  // and casts it back to the whole struct to find the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, hence the longjmp. It lands in the setjmp of
// the run_ function in progress, so that setjmp must come before the first libjpeg call that can
// fail.
void on_fixture_jpeg_error(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  ADD_FAILURE() << "libjpeg: " << message;
  std::longjmp(reinterpret_cast<JpegFixtureError*>(cinfo->err)->jump, 1);
}

void on_fixture_jpeg_message(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning about corrupt data and 0 or more for trace messages, which are
  // dropped here.
  if (level < 0) on_fixture_jpeg_error(cinfo);
}

void use_fixture_handlers(JpegFixtureError& error) {
  // Fills the whole table of handlers, so the two overrides have to come after it.
  jpeg_std_error(&error.manager);
  error.manager.error_exit = on_fixture_jpeg_error;
  error.manager.emit_message = on_fixture_jpeg_message;
}

const JOCTET kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
// sizeof counts the closing NUL, which belongs to the XMP header in a JPEG, so both the writer and
// the reader use sizeof and not strlen.
const char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";

// Sends header and body as one APP1 marker, or none for an empty body. The bytes are gathered in
// the caller's buffer because a longjmp out of jpeg_write_marker would skip the destructor of a
// local vector. One marker holds at most 65533 bytes, header included; libjpeg reports an error
// beyond that.
void write_app1(j_compress_ptr cinfo, const void* header, size_t header_size, const Bytes& body,
                Bytes& marker) {
  if (body.empty()) return;
  const auto* start = static_cast<const uint8_t*>(header);
  marker.assign(start, start + header_size);
  marker.insert(marker.end(), body.begin(), body.end());
  jpeg_write_marker(cinfo, JPEG_APP0 + 1, marker.data(), static_cast<unsigned>(marker.size()));
}

// What the setjmp frames change lives here, outside them.
struct JpegWriteJob {
  jpeg_compress_struct cinfo;
  JpegFixtureError error;
  std::FILE* file = nullptr;
  const Picture* picture = nullptr;
  const JpegSpec* spec = nullptr;
  Bytes row, marker;
  // Room for the largest script built below: two passes over three components.
  jpeg_scan_info scans[6];
};

// Returns false when libjpeg reported an error at any step. It never closes the file or destroys
// cinfo, on either path; write_jpeg does both.
bool run_jpeg_write(JpegWriteJob& job) {
  if (setjmp(job.error.jump)) return false;
  jpeg_compress_struct& c = job.cinfo;
  const JpegSpec& spec = *job.spec;
  const Picture& picture = *job.picture;
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, job.file);
  c.image_width = picture.width;
  c.image_height = picture.height;
  const bool gray = spec.kind == JpegKind::kGray;
  const bool four = spec.kind == JpegKind::kCmyk || spec.kind == JpegKind::kYcck;
  c.input_components = gray ? 1 : four ? 4 : 3;
  c.in_color_space = gray ? JCS_GRAYSCALE : four ? JCS_CMYK : JCS_RGB;
  // Reads in_color_space, so that is set first, and picks the file's colour space from it: YCbCr
  // for RGB input, CMYK for CMYK. The RGB and YCCK kinds then need the override below. Sampling
  // factors and the JFIF flag are also reset by these calls, so both are assigned later.
  jpeg_set_defaults(&c);
  if (spec.kind == JpegKind::kRgb) jpeg_set_colorspace(&c, JCS_RGB);
  if (spec.kind == JpegKind::kYcck) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, spec.quality, TRUE);
  if (spec.kind == JpegKind::kYcc) {
    c.comp_info[0].h_samp_factor = spec.h_sampling;
    c.comp_info[0].v_samp_factor = spec.v_sampling;
  }
  // libjpeg writes its progressive scans, and a sequential file, with all
  // three components interleaved; an MCU of more blocks than that allows
  // is written one component a scan.
  const bool one_component_scans =
      spec.kind == JpegKind::kYcc && spec.h_sampling * spec.v_sampling + 2 > C_MAX_BLOCKS_IN_MCU;
  // Chroma stays at 1x1 and adds the 2 blocks. With the usual limit of 10, 2x2 luma gives 4 + 2 =
  // 6 and stays interleaved, while 4x4 gives 16 + 2 = 18 and is split.
  if (one_component_scans) {
    int n = 0;
    // A progressive file gets the DC coefficient of all three components in pass 0, then
    // coefficients 1 to 63 in pass 1, six scans in all. A component's DC scan must precede its AC
    // scans. A sequential file needs one pass of full 0 to 63 scans.
    for (int pass = 0; pass < (spec.progressive ? 2 : 1); ++pass) {
      for (int component = 0; component < 3; ++component) {
        jpeg_scan_info& scan = job.scans[n++];
        scan = jpeg_scan_info{1, {component, 0, 0, 0}, 0, 63, 0, 0};
        if (spec.progressive) {
          scan.Ss = pass == 0 ? 0 : 1;
          scan.Se = pass == 0 ? 0 : 63;
        }
      }
    }
    // libjpeg keeps this pointer and reads the script while compressing, so the array lives in the
    // job.
    c.scan_info = job.scans;
    c.num_scans = n;
  } else if (spec.progressive) {
    jpeg_simple_progression(&c);
  }
  c.arith_code = spec.arithmetic ? TRUE : FALSE;
  // JFIF means YCbCr or gray: a reader takes a JFIF file's three
  // components for YCbCr whatever the Adobe marker says.
  c.write_JFIF_header = spec.meta.jfif && (spec.kind == JpegKind::kYcc || gray);
  // Metadata markers are only accepted between this call and the first scanline, which fixes the
  // place of the three writes below.
  jpeg_start_compress(&c, TRUE);
  write_app1(&c, kExifHeader, sizeof kExifHeader, spec.meta.exif, job.marker);
  if (!spec.meta.icc.empty()) {
    // libjpeg splits the profile over several APP2 markers when it is too long for one, so the
    // size limit of write_app1 does not apply here.
    jpeg_write_icc_profile(&c, spec.meta.icc.data(), static_cast<unsigned>(spec.meta.icc.size()));
  }
  write_app1(&c, kXmpNamespace, sizeof kXmpNamespace, spec.meta.xmp, job.marker);
  job.row.resize(static_cast<size_t>(picture.width) * c.input_components);
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      const Rgba p = picture.at(x, y);
      uint8_t* out = &job.row[static_cast<size_t>(x) * c.input_components];
      if (gray) {
        // Gray files take the red channel alone; green and blue have no effect. Alpha is not
        // stored for any JPEG kind.
        out[0] = p.r;
      } else if (four) {  // Adobe's inverted CMYK, as Photoshop writes it
        out[0] = p.r;
        out[1] = p.g;
        out[2] = p.b;
        // A constant black channel. With inverted values 255 means no ink, so 200 stands for 55 of
        // 255.
        out[3] = 200;
      } else {
        out[0] = p.r;
        out[1] = p.g;
        out[2] = p.b;
      }
    }
    JSAMPROW row = job.row.data();
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

struct JpegReadJob {
  jpeg_decompress_struct cinfo;
  JpegFixtureError error;
  std::FILE* file = nullptr;
  JpegFile* out = nullptr;
  // Allocated by jpeg_read_icc_profile and owned by the job. read_jpeg frees it, also after an
  // error.
  JOCTET* icc = nullptr;
  unsigned icc_size = 0;
  Bytes row;
};

bool run_jpeg_read(JpegReadJob& job) {
  if (setjmp(job.error.jump)) return false;
  jpeg_decompress_struct& c = job.cinfo;
  JpegFile& out = *job.out;
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, job.file);
  // libjpeg discards these markers unless asked before jpeg_read_header. APP1 holds EXIF and XMP,
  // APP2 the ICC chunks; 0xffff keeps them at full length.
  jpeg_save_markers(&c, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&c, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&c, TRUE);
  out.components = c.num_components;
  out.progressive = c.progressive_mode != 0;
  // Only the first three components have a slot, so the black channel's factors are not reported.
  for (int i = 0; i < c.num_components && i < 3; ++i) {
    out.sampling[i][0] = c.comp_info[i].h_samp_factor;
    out.sampling[i][1] = c.comp_info[i].v_samp_factor;
  }
  out.meta.jfif = c.saw_JFIF_marker != 0;
  // EXIF and XMP share the APP1 number, so the leading bytes decide. The header is stripped,
  // leaving exactly the body that write_app1 was given. A repeated marker fails the test but
  // reading goes on, and the later one is kept.
  for (jpeg_saved_marker_ptr m = c.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    if (m->data_length >= sizeof kExifHeader &&
        std::memcmp(m->data, kExifHeader, sizeof kExifHeader) == 0) {
      EXPECT_TRUE(out.meta.exif.empty()) << "two EXIF markers";
      out.meta.exif.assign(m->data + sizeof kExifHeader, m->data + m->data_length);
    } else if (m->data_length >= sizeof kXmpNamespace &&
               std::memcmp(m->data, kXmpNamespace, sizeof kXmpNamespace) == 0) {
      EXPECT_TRUE(out.meta.xmp.empty()) << "two XMP markers";
      out.meta.xmp.assign(m->data + sizeof kXmpNamespace, m->data + m->data_length);
    }
  }
  if (jpeg_read_icc_profile(&c, &job.icc, &job.icc_size)) {
    out.meta.icc.assign(job.icc, job.icc + job.icc_size);
  }
  // libjpeg has no conversion from CMYK or YCCK to RGB, so such files yield their header fields
  // and metadata while out.pixels is left as the caller passed it.
  if (c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK) {
    jpeg_abort_decompress(&c);
    return true;
  }
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  out.pixels.width = c.output_width;
  out.pixels.height = c.output_height;
  out.pixels.pixels.assign(static_cast<size_t>(c.output_width) * c.output_height, Rgba{});
  job.row.resize(3 * static_cast<size_t>(c.output_width));
  while (c.output_scanline < c.output_height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    const uint32_t y = c.output_scanline;
    JSAMPROW row = job.row.data();
    jpeg_read_scanlines(&c, &row, 1);
    for (uint32_t x = 0; x < c.output_width; ++x) {
      out.pixels.at(x, y) = Rgba{job.row[3 * x], job.row[3 * x + 1], job.row[3 * x + 2], 255};
    }
  }
  jpeg_finish_decompress(&c);
  return true;
}

// libpng's error handler must not return either. The jump goes to the setjmp on png_jmpbuf in
// run_png_write or run_png_read.
void fail_png(png_structp png, png_const_charp message) {
  ADD_FAILURE() << "libpng: " << message;
  png_longjmp(png, 1);
}

// Unlike libjpeg's warnings, libpng's do not fail the test. An explicit empty handler is needed
// because passing null would make libpng print them to stderr.
void ignore_png_warning(png_structp, png_const_charp) {}

struct PngWriteJob {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  const Picture* picture = nullptr;
  int color_type = 0;
  const PngMeta* meta = nullptr;
  Bytes row;
  png_text text{};
};

// Chunks are set on info first and emitted by png_write_info ahead of the pixels. The row buffer
// and text entry sit in the job so that a longjmp skips no destructor.
bool run_png_write(PngWriteJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  const PngMeta& meta = *job.meta;
  const Picture& picture = *job.picture;
  png_init_io(job.png, job.file);
  png_set_IHDR(job.png, job.info, picture.width, picture.height, 8, job.color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!meta.icc.empty()) {
    png_set_iCCP(job.png, job.info, meta.icc_name.c_str(), PNG_COMPRESSION_TYPE_BASE,
                 meta.icc.data(), static_cast<png_uint_32>(meta.icc.size()));
  }
  // Intent 0 is a valid value (perceptual), so a negative number marks the chunk as absent. For
  // gamma, 0 does that.
  if (meta.srgb_intent >= 0) png_set_sRGB(job.png, job.info, meta.srgb_intent);
  if (meta.gamma != 0) png_set_gAMA_fixed(job.png, job.info, meta.gamma);
  if (meta.chromaticities) {
    // In units of 1/100000: white at 0.3127, 0.3290, then red, green and blue, which are the sRGB
    // primaries.
    png_set_cHRM_fixed(job.png, job.info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
  }
  if (!meta.exif.empty()) {
    png_set_eXIf_1(job.png, job.info, static_cast<png_uint_32>(meta.exif.size()),
                   const_cast<png_bytep>(meta.exif.data()));
  }
  if (!meta.xmp.empty()) {
    job.text.compression = PNG_ITXT_COMPRESSION_NONE;
    job.text.key = const_cast<png_charp>("XML:com.adobe.xmp");
    job.text.text = const_cast<png_charp>(meta.xmp.c_str());
    job.text.itxt_length = meta.xmp.size();
    png_set_text(job.png, job.info, &job.text, 1);
  }
  png_write_info(job.png, job.info);
  // The colour type's bits decide how a pixel is packed. Gray with alpha has 2 channels and takes
  // r, a from ga; plain RGB has 3 and takes the first three of rgba, leaving alpha out.
  const bool gray = (job.color_type & PNG_COLOR_MASK_COLOR) == 0;
  const bool alpha = (job.color_type & PNG_COLOR_MASK_ALPHA) != 0;
  const size_t channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
  job.row.resize(channels * picture.width);
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      const Rgba p = picture.at(x, y);
      const uint8_t rgba[4] = {p.r, p.g, p.b, p.a};
      const uint8_t ga[2] = {p.r, p.a};
      for (size_t c = 0; c < channels; ++c) {
        job.row[x * channels + c] = gray ? ga[c] : rgba[c];
      }
    }
    png_write_row(job.png, job.row.data());
  }
  png_write_end(job.png, nullptr);
  return true;
}

struct PngReadJob {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngFile* out = nullptr;
  Bytes row;
};

bool run_png_read(PngReadJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_structp png = job.png;
  png_infop info = job.info;
  PngFile& out = *job.out;
  png_init_io(png, job.file);
  png_read_info(png, info);
  out.color_type = png_get_color_type(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  job.row.resize(png_get_rowbytes(png, info));
  // Gives 7 passes for an interlaced file and 1 otherwise. The rows are decoded into one buffer
  // and dropped: the point is that damaged pixel data raises an error, and that the reader gets
  // past it to the chunks behind.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) {
      png_read_row(png, job.row.data(), nullptr);
    }
  }
  // Passing info collects chunks that follow the pixels too, so the queries below must wait until
  // here.
  png_read_end(png, info);

  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 size = 0;
  // The getters return 0 for an absent chunk, and the matching field of out then keeps its initial
  // value. What they point to belongs to info, so it is copied before read_png_meta destroys it.
  if (png_get_iCCP(png, info, &name, &compression, &profile, &size)) {
    out.meta.icc.assign(profile, profile + size);
    out.meta.icc_name = name;
  }
  int intent = 0;
  if (png_get_sRGB(png, info, &intent)) out.meta.srgb_intent = intent;
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma)) out.meta.gamma = gamma;
  out.meta.chromaticities = png_get_valid(png, info, PNG_INFO_cHRM) != 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &size, &exif)) out.meta.exif.assign(exif, exif + size);
  png_textp texts = nullptr;
  const int count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(texts[i].key, "XML:com.adobe.xmp") == 0) {
      out.meta.xmp.assign(texts[i].text, texts[i].itxt_length);
    }
  }
  return true;
}

}  // namespace

// colour_space must supply at least four characters, such as "RGB ". The 144 bytes before the
// payload are the 128-byte header, a 4-byte tag count and one 12-byte tag entry, so a payload of
// 1000 gives a profile of 1144 bytes.
Bytes make_icc_profile(const char* colour_space, size_t payload) {
  Bytes profile(144 + payload, 0);
  put_32(profile, 0, static_cast<uint32_t>(profile.size()));
  put_32(profile, 8, 0x02100000);  // version 2.1
  std::memcpy(&profile[12], "mntr", 4);
  std::memcpy(&profile[16], colour_space, 4);
  std::memcpy(&profile[20], "XYZ ", 4);
  std::memcpy(&profile[36], "acsp", 4);
  // XYZ in 16.16 fixed point: 0xf6d6 / 65536 is 0.9642, 0x00010000 is 1 and 0xd32d / 65536 is
  // 0.8249.
  put_32(profile, 68, 0x0000f6d6);  // D50, the profile connection space's white
  put_32(profile, 72, 0x00010000);
  put_32(profile, 76, 0x0000d32d);
  put_32(profile, 128, 1);  // one tag, private, holding the payload
  std::memcpy(&profile[132], "zzzz", 4);
  put_32(profile, 136, 144);
  put_32(profile, 140, static_cast<uint32_t>(payload));
  // A fixed seed makes equal arguments give equal bytes. The noise hardly compresses, so the
  // profile stays large inside a PNG as well. The shift avoids the generator's low bits, which
  // repeat after short periods.
  uint32_t state = 12345;
  for (size_t i = 144; i < profile.size(); ++i) {
    state = state * 1103515245u + 12345u;
    profile[i] = static_cast<uint8_t>(state >> 23);
  }
  return profile;
}

// Builds a big-endian TIFF block of two directories with one entry each. IFD0 starts at 8 and
// takes 2 bytes of count and 12 of entry, so its link to the next directory is at 22 and IFD1
// starts at 26. IFD1 ends at 44 with a link left zero, which closes the chain.
Bytes make_exif(uint16_t orientation) {
  Bytes tiff(44, 0);
  tiff[0] = 'M';
  tiff[1] = 'M';
  put_16(tiff, 2, 42);
  put_32(tiff, 4, 8);
  put_16(tiff, 8, 1);  // IFD0: the orientation
  put_16(tiff, 10, 0x0112);
  put_16(tiff, 12, 3);  // SHORT
  put_32(tiff, 14, 1);
  // A SHORT fills the first two bytes of the 4-byte value field; the other two stay zero.
  put_16(tiff, 18, orientation);
  put_32(tiff, kExifThumbnailLink, 26);
  put_16(tiff, 26, 1);  // IFD1: the thumbnail's compression, JPEG
  put_16(tiff, 28, 0x0103);
  put_16(tiff, 30, 3);
  put_32(tiff, 32, 1);
  put_16(tiff, 36, 6);
  return tiff;
}

// Looks only at the fixed offsets make_exif uses and does not walk the directory. A block that is
// too short, little-endian or starts with another tag gives 0, which is no valid orientation
// (those are 1 to 8).
uint16_t exif_orientation(const Bytes& tiff) {
  if (tiff.size() < 20 || get_16(tiff, 10) != 0x0112) return 0;
  return get_16(tiff, 18);
}

void write_jpeg(const std::string& path, const Picture& picture, const JpegSpec& spec) {
  JpegWriteJob job;
  // Zeroed so that jpeg_destroy_compress finds nothing to release if creation itself fails. The
  // err pointer is set before creation because that step already reports through it.
  std::memset(&job.cinfo, 0, sizeof job.cinfo);
  use_fixture_handlers(job.error);
  job.cinfo.err = &job.error.manager;
  job.picture = &picture;
  job.spec = &spec;
  job.file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(job.file, nullptr) << path;
  // The result is held until cinfo and the file are released; asserting at once would return early
  // and leak both.
  const bool ok = run_jpeg_write(job);
  jpeg_destroy_compress(&job.cinfo);
  std::fclose(job.file);
  ASSERT_TRUE(ok) << path;
}

namespace {

struct FlatJpegJob {
  jpeg_compress_struct cinfo;
  JpegFixtureError error;
  uint32_t width = 0, height = 0;
  // True for libjpeg's standard progression, false for the three-scan script that
  // write_flat_progressive_jpeg cuts up.
  bool simple = true;
  jpeg_scan_info scans[3];
  unsigned char* data = nullptr;  // malloc'ed by libjpeg
  unsigned long size = 0;
  Bytes row;
};

bool run_flat_jpeg_write(FlatJpegJob& job) {
  if (setjmp(job.error.jump)) return false;
  jpeg_compress_struct& c = job.cinfo;
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &job.data, &job.size);
  c.image_width = job.width;
  c.image_height = job.height;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  if (job.simple) {
    jpeg_simple_progression(&c);
  } else {
    // DC at full precision, then coefficients 1 to 63 without their lowest bit, then a refinement
    // scan adding that bit. The last two are the pair that gets repeated.
    job.scans[0] = jpeg_scan_info{1, {0, 0, 0, 0}, 0, 0, 0, 0};
    job.scans[1] = jpeg_scan_info{1, {0, 0, 0, 0}, 1, 63, 0, 1};
    job.scans[2] = jpeg_scan_info{1, {0, 0, 0, 0}, 1, 63, 1, 0};
    c.scan_info = job.scans;
    c.num_scans = 3;
  }
  jpeg_start_compress(&c, TRUE);
  // Level-shifted by 128, this gray is zero throughout, so the coefficients are all zero, the
  // scans stay tiny and repeating them does not alter the picture.
  job.row.assign(job.width, 128);
  JSAMPROW row = job.row.data();
  while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &row, 1);
  jpeg_finish_compress(&c);
  return true;
}

// Where each scan's entropy-coded data ends in a JPEG libjpeg wrote: at the
// first marker after its SOS header that is neither a stuffed 0xff nor a
// restart.
std::vector<size_t> scan_ends(const Bytes& jpeg) {
  std::vector<size_t> ends;
  // Starts behind the two-byte SOI marker.
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff && jpeg[at + 1] != 0xd9) {
    const bool sos = jpeg[at + 1] == 0xda;
    // A segment's length counts its own two bytes but not the marker's, hence the extra 2. After
    // an SOS header this lands on the first entropy-coded byte.
    at += 2 + get_16(jpeg, at + 2);
    if (!sos) continue;
    while (at + 1 < jpeg.size() &&
           !(jpeg[at] == 0xff && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xf8) != 0xd0)) {
      ++at;
    }
    ends.push_back(at);
  }
  return ends;
}

}  // namespace

// With scans at 0 the file is libjpeg's standard progression. Otherwise it has that many scans,
// spliced from a three-scan original: the DC scan once, then the two AC scans in turn.
void write_flat_progressive_jpeg(const std::string& path, uint32_t width, uint32_t height,
                                 int scans) {
  // What libjpeg wrote last, for the next file of the same picture: it
  // takes a second for a large one.
  static std::tuple<uint32_t, uint32_t, bool> last_made;
  static Bytes written;
  const bool simple = scans == 0;
  // One picture is remembered, keyed by size and script but not by the scan count, since the
  // splicing below is redone on each call.
  if (written.empty() || last_made != std::make_tuple(width, height, simple)) {
    FlatJpegJob job;
    std::memset(&job.cinfo, 0, sizeof job.cinfo);
    use_fixture_handlers(job.error);
    job.cinfo.err = &job.error.manager;
    job.width = width;
    job.height = height;
    job.simple = simple;
    const bool ok = run_flat_jpeg_write(job);
    jpeg_destroy_compress(&job.cinfo);
    written.assign(job.data, job.data + job.size);
    std::free(job.data);
    // An empty buffer means nothing is cached, so a failed run cannot be served to the next call.
    // last_made is set only once the assertion has passed.
    if (!ok) written.clear();
    ASSERT_TRUE(ok) << path;
    last_made = std::make_tuple(width, height, simple);
  }

  Bytes out = written;
  if (!simple) {
    // Scan k runs from the end of scan k - 1 (its tables included) to its
    // own end; the first takes the headers with it.
    const std::vector<size_t> ends = scan_ends(written);
    ASSERT_EQ(ends.size(), 3u);
    out.assign(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(ends[0]));
    for (int n = 1; n < scans; ++n) {
      // Odd n gives 1 and even n gives 2, so scans = 5 writes scans 0, 1, 2, 1, 2.
      const int k = 2 - n % 2;
      out.insert(out.end(), written.begin() + static_cast<std::ptrdiff_t>(ends[k - 1]),
                 written.begin() + static_cast<std::ptrdiff_t>(ends[k]));
    }
    // The slices stop at the end of a scan, so the end-of-image marker has to be added again.
    out.push_back(0xff);
    out.push_back(0xd9);
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

bool read_jpeg(const std::string& path, JpegFile* file) {
  JpegReadJob job;
  std::memset(&job.cinfo, 0, sizeof job.cinfo);
  use_fixture_handlers(job.error);
  job.cinfo.err = &job.error.manager;
  job.out = file;
  job.file = std::fopen(path.c_str(), "rb");
  if (job.file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return false;
  }
  const bool ok = run_jpeg_read(job);
  jpeg_destroy_decompress(&job.cinfo);
  // Still null when there was no profile, which free accepts.
  std::free(job.icc);
  std::fclose(job.file);
  return ok;
}

// Overwrites the dimensions in the frame header and leaves the coded data alone, so the file
// announces a size its scans were not made for.
void claim_jpeg_size(const std::string& path, uint16_t width, uint16_t height) {
  Bytes bytes = read_bytes(path);
  size_t at = 2;
  while (at + 9 < bytes.size() && bytes[at] == 0xff) {
    const uint8_t marker = bytes[at + 1];
    // Baseline, extended and progressive Huffman frames. Behind the marker come 2 bytes of length
    // and 1 of precision, so height is at 5 and width at 7, in that order.
    if (marker >= 0xc0 && marker <= 0xc2) {
      put_16(bytes, at + 5, height);
      put_16(bytes, at + 7, width);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
      return;
    }
    at += 2 + get_16(bytes, at + 2);
  }
  ADD_FAILURE() << "no frame header in " << path;
}

void write_png_with(const std::string& path, const Picture& picture, int color_type,
                    const PngMeta& meta) {
  PngWriteJob job;
  job.picture = &picture;
  job.color_type = color_type;
  job.meta = &meta;
  job.file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(job.file, nullptr) << path;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_png, ignore_png_warning);
  job.info = png_create_info_struct(job.png);
  const bool ok = run_png_write(job);
  // Releases info along with png, after success and failure alike, and before the assertion can
  // return.
  png_destroy_write_struct(&job.png, &job.info);
  std::fclose(job.file);
  ASSERT_TRUE(ok) << path;
}

// Decodes the pixels too, though only metadata and format are kept. On false, file may be partly
// filled.
bool read_png_meta(const std::string& path, PngFile* file) {
  PngReadJob job;
  job.out = file;
  job.file = std::fopen(path.c_str(), "rb");
  if (job.file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return false;
  }
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_png, ignore_png_warning);
  job.info = png_create_info_struct(job.png);
  const bool ok = run_png_read(job);
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  std::fclose(job.file);
  return ok;
}

// A file that cannot be opened gives an empty result and no test failure. claim_jpeg_size then
// finds no frame header and reports that instead.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace brenvik_tool_test
