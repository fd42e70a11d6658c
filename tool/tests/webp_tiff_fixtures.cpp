/*
 * Turns an in-memory Picture into WebP and TIFF files on disk and reads such files back into plain
 * structs for a test to compare. The writers return void and report through gtest's fatal
 * assertions, which leave only the current function, so a test that must stop has to check for
 * failure itself. The readers return a bool and add a failure as well. write_tiff and read_tiff
 * open files through open_tiff, whose handler turns libtiff messages into test failures.
 * write_tags_first_tiff and set_tiff_tag handle raw bytes instead, because they depend on exact
 * offsets.
 */
#include "webp_tiff_fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

namespace brenvik_tool_test {
namespace {

// One pixel with a below 255 is enough; an empty picture counts as opaque. write_webp picks its
// import call by this.
bool any_alpha(const Picture& picture) {
  return std::any_of(picture.pixels.begin(), picture.pixels.end(),
                     [](const Rgba& p) { return p.a != 255; });
}

// The fatal assertion returns from this function only, so callers still go on to release their
// encoder buffers after a failed write.
void write_all(const std::string& path, const uint8_t* bytes, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  ASSERT_TRUE(out.good()) << path;
}

// Every libtiff error or warning fails the test that made or read a fixture.
int on_fixture_tiff_message(TIFF*, void*, const char* module, const char* format, va_list args) {
  // vsnprintf cuts a longer message at 511 characters and still ends it with a NUL.
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  ADD_FAILURE() << "libtiff: " << (module != nullptr ? module : "") << ": " << text;
  // A nonzero result tells libtiff the message is handled, so it does not go on to its global
  // handlers.
  return 1;
}

// The handlers belong to this one handle, so other libtiff users in the process keep theirs.
// libtiff copies the options while opening, which is why they can be freed before the handle is
// used. Returns null on failure; otherwise the caller must call TIFFClose.
TIFF* open_tiff(const std::string& path, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_fixture_tiff_message, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_fixture_tiff_message, nullptr);
  TIFF* tiff = TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
  return tiff;
}

}  // namespace

// Encodes to memory first, then writes that bitstream as it is or wraps it in a mux container when
// there is metadata. Only icc, exif and xmp of spec.meta are used here; orientation and dpi have
// no effect.
void write_webp(const std::string& path, const Picture& picture, const WebpSpec& spec) {
  WebPConfig config;
  WebPPicture pic;
  ASSERT_TRUE(WebPConfigInit(&config) && WebPPictureInit(&pic));
  config.lossless = spec.lossless ? 1 : 0;
  // Without exact, the lossless encoder may change the colour under fully transparent pixels, and
  // a pixel-for-pixel comparison would then fail.
  config.exact = spec.lossless ? 1 : 0;
  config.quality = static_cast<float>(spec.quality);
  // Must be set before the import, which fills either the ARGB buffer or the YUV planes by this
  // flag. Lossless coding works on ARGB, lossy on YUV.
  pic.use_argb = spec.lossless ? 1 : 0;
  pic.width = static_cast<int>(picture.width);
  pic.height = static_cast<int>(picture.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  // The cast relies on Rgba being four packed bytes in the order r, g, b, a; the stride of 4 *
  // width relies on rows without padding.
  const auto* rgba = reinterpret_cast<const uint8_t*>(picture.pixels.data());
  const int stride = static_cast<int>(4 * picture.width);
  // The RGBX import ignores the fourth byte, so an opaque picture gets no alpha channel.
  // WebPEncode runs only if the import succeeded.
  const bool ok = (any_alpha(picture) ? WebPPictureImportRGBA(&pic, rgba, stride)
                                      : WebPPictureImportRGBX(&pic, rgba, stride)) &&
                  WebPEncode(&config, &pic);
  // The encoded bytes live in writer, not in pic, so the picture can go now on success and failure
  // alike.
  WebPPictureFree(&pic);
  if (!ok) {
    WebPMemoryWriterClear(&writer);
    FAIL() << "libwebp could not encode " << path;
  }
  const ImageMeta& meta = spec.meta;
  if (meta.icc.empty() && meta.exif.empty() && meta.xmp.empty()) {
    write_all(path, writer.mem, writer.size);
    WebPMemoryWriterClear(&writer);
    return;
  }
  WebPMux* mux = WebPMuxNew();
  const WebPData image = {writer.mem, writer.size};
  bool mux_ok = WebPMuxSetImage(mux, &image, 1) == WEBP_MUX_OK;
  // Chunk names are four characters, hence the trailing space in "XMP ". Empty metadata is skipped
  // rather than stored as an empty chunk.
  for (const auto& chunk : {std::make_pair("ICCP", &meta.icc), std::make_pair("EXIF", &meta.exif),
                            std::make_pair("XMP ", &meta.xmp)}) {
    if (chunk.second->empty()) continue;
    const WebPData data = {chunk.second->data(), chunk.second->size()};
    mux_ok = mux_ok && WebPMuxSetChunk(mux, chunk.first, &data, 1) == WEBP_MUX_OK;
  }
  // The assembled file is a new buffer that this function owns, so the mux and the writer can be
  // released before it is written out.
  WebPData assembled = {nullptr, 0};
  mux_ok = mux_ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  WebPMemoryWriterClear(&writer);
  ASSERT_TRUE(mux_ok) << "libwebpmux could not assemble " << path;
  write_all(path, assembled.bytes, assembled.size);
  WebPDataClear(&assembled);
}

// Frames start at 0 and 100 ms, and the closing call at 200 ms gives the second one its length of
// 100 ms.
void write_animated_webp(const std::string& path, const Picture& picture) {
  WebPAnimEncoderOptions options;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
  const int width = static_cast<int>(picture.width), height = static_cast<int>(picture.height);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  ASSERT_NE(encoder, nullptr);
  WebPConfig config;
  WebPConfigInit(&config);
  bool ok = true;
  for (int frame = 0; frame < 2 && ok; ++frame) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = width;
    pic.height = height;
    Picture shown = picture;
    // The second frame has to differ, or the encoder could merge it into the first. 255 - r never
    // equals r for a whole number, so red changes in every pixel: 0 becomes 255 and 127 becomes
    // 128.
    if (frame == 1) {
      for (Rgba& p : shown.pixels) p.r = static_cast<uint8_t>(255 - p.r);
    }
    ok = WebPPictureImportRGBA(&pic, reinterpret_cast<const uint8_t*>(shown.pixels.data()),
                               4 * width) &&
         WebPAnimEncoderAdd(encoder, &pic, frame * 100, &config);
    WebPPictureFree(&pic);
  }
  WebPData data = {nullptr, 0};
  // A null frame marks the end of the animation; its timestamp closes the last real frame and must
  // come before assembling.
  ok = ok && WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr) &&
       WebPAnimEncoderAssemble(encoder, &data);
  WebPAnimEncoderDelete(encoder);
  ASSERT_TRUE(ok) << "libwebp could not make an animation";
  write_all(path, data.bytes, data.size);
  WebPDataClear(&data);
}

// Decodes the pixels first, then looks for metadata with the demuxer. A file that fails to parse
// or decode leaves *file untouched.
bool read_webp(const std::string& path, WebpFile* file) {
  const Bytes bytes = read_bytes(path);
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    ADD_FAILURE() << "not a WebP: " << path;
    return false;
  }
  int width = 0, height = 0;
  uint8_t* rgba = WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height);
  if (rgba == nullptr) {
    ADD_FAILURE() << "libwebp could not decode " << path;
    return false;
  }
  file->pixels = make_picture(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                              [&](uint32_t x, uint32_t y) {
                                // The decoded rows are tightly packed. In a picture 10 wide, pixel
                                // (3, 2) starts at byte 4 * (2 * 10 + 3) = 92.
                                const uint8_t* p = rgba + 4 * (size_t{y} * width + x);
                                return Rgba{p[0], p[1], p[2], p[3]};
                              });
  WebPFree(rgba);
  // libwebp reports format 1 for lossy and 2 for lossless, with 0 for undefined or mixed.
  file->lossless = features.format == 2;
  file->alpha = features.has_alpha != 0;
  // Clears what an earlier read left behind. Orientation and dpi stay 0, since nothing below fills
  // them.
  file->meta = ImageMeta();
  const WebPData data = {bytes.data(), bytes.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return true;
  for (const auto& chunk :
       {std::make_pair("ICCP", &file->meta.icc), std::make_pair("EXIF", &file->meta.exif),
        std::make_pair("XMP ", &file->meta.xmp)}) {
    WebPChunkIterator iterator;
    if (WebPDemuxGetChunk(demux, chunk.first, 1, &iterator)) {
      // The iterator points into the bytes of the file, so the chunk is copied before the iterator
      // is released.
      chunk.second->assign(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
      WebPDemuxReleaseChunkIterator(&iterator);
    }
  }
  WebPDemuxDelete(demux);
  return true;
}

// Works in three stages: build the palette if one is needed, define how a pixel becomes packed
// samples, then write each page with its tags before its data. All pages hold the same picture.
// spec.meta.exif is not written.
void write_tiff(const std::string& path, const Picture& picture, const TiffSpec& spec) {
  TIFF* tiff = open_tiff(path, "w");
  ASSERT_NE(tiff, nullptr) << path;
  const bool gray = spec.colour == TiffColour::kGray || spec.colour == TiffColour::kMinIsWhite;
  const bool palette = spec.colour == TiffColour::kPalette;
  const int colours = gray || palette ? 1 : 3;
  const bool alpha = spec.alpha != TiffAlpha::kNone;
  // Alpha, when present, is the last sample, so its index equals colours: 1 after gray or palette,
  // 3 after RGB.
  const uint16_t samples = static_cast<uint16_t>(colours + (alpha ? 1 : 0));
  const uint32_t width = picture.width, height = picture.height;
  // The largest value a sample can hold: 1 for 1 bit, 15 for 4 bits, 255 for 8 bits.
  const unsigned top = (1u << spec.bits) - 1;

  // The palette: the picture's colours in the order they first appear.
  std::map<uint32_t, uint16_t> index_of;
  std::vector<uint16_t> map[3];
  if (palette) {
    // libtiff reads 2^bits entries from each of the three arrays, so they are always full size and
    // unused entries stay black.
    for (auto& channel : map) channel.assign(size_t{1} << spec.bits, 0);
    for (const Rgba& p : picture.pixels) {
      // Alpha is not part of the key, so pixels that differ only in alpha share an entry. The
      // lookup in sample must build the key the same way.
      const uint32_t key = uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b;
      if (index_of.count(key) != 0) continue;
      const uint16_t index = static_cast<uint16_t>(index_of.size());
      ASSERT_LE(index, top) << "too many colours for the palette";
      index_of[key] = index;
      // Colour map entries are 16 bits wide; multiplying by 257 spreads 0..255 exactly over
      // 0..65535.
      map[0][index] = static_cast<uint16_t>(p.r * 257);
      map[1][index] = static_cast<uint16_t>(p.g * 257);
      map[2][index] = static_cast<uint16_t>(p.b * 257);
    }
  }
  // Sample `s` of the pixel at (x, y), as stored.
  auto sample = [&](uint32_t x, uint32_t y, int s) -> unsigned {
    const Rgba p = picture.at(x, y);
    if (s == colours) return spec.bits == 16 ? p.a * 257u : p.a;
    unsigned value = s == 0 ? p.r : s == 1 ? p.g : p.b;
    // Returns before the steps below, because an index must not be premultiplied, inverted or
    // scaled.
    if (palette) return index_of[uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b];
    // Adding 127 rounds to nearest: r = 200 with a = 128 gives (25600 + 127) / 255 = 100. This
    // precedes the inversion, so for min-is-white it is the premultiplied value that gets
    // inverted.
    if (spec.alpha == TiffAlpha::kPremultiplied) value = (value * p.a + 127) / 255;
    if (spec.colour == TiffColour::kMinIsWhite) value = 255 - value;
    if (spec.bits == 16) return value * 257;
    // Scales down to fewer bits with rounding. At 4 bits, 200 becomes (200 * 15 + 127) / 255 = 12.
    return spec.bits == 8 ? value : (value * top + 127) / 255;
  };
  // `count` pixels from (x, y) of plane `plane` (all samples when
  // contiguous) into `out`, packed as the bits say.
  auto pack = [&](uint32_t x, uint32_t y, uint32_t count, int plane, uint8_t* out) {
    // With separate planes the buffer holds one sample per pixel; otherwise the samples of a pixel
    // lie side by side.
    const int first = spec.separate ? plane : 0, per_pixel = spec.separate ? 1 : samples;
    size_t bit = 0;
    for (uint32_t i = 0; i < count; ++i) {
      for (int s = first; s < first + per_pixel; ++s) {
        // Tiles beyond the picture repeat its edge, as a JPEG encoder pads.
        const unsigned value = sample(std::min(x + i, width - 1), std::min(y, height - 1), s);
        if (spec.bits == 16) {
          const uint16_t v = static_cast<uint16_t>(value);
          std::memcpy(out + bit / 8, &v, 2);
        } else if (spec.bits == 8) {
          out[bit / 8] = static_cast<uint8_t>(value);
        } else {
          // Fills each byte from its high bits down. At 2 bits the shifts are 6, 4, 2, 0, so the
          // values 1, 2, 3, 0 make 0x6C. The OR needs a buffer that was zeroed beforehand.
          out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | value << (8 - spec.bits - bit % 8));
        }
        bit += static_cast<size_t>(spec.bits);
      }
    }
  };

  bool ok = true;
  // TIFFWriteDirectory starts the next page with default tags, so the whole set is repeated for
  // each page.
  for (int page = 0; page < spec.pages && ok; ++page) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
                 spec.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Comes before the JPEG and predictor tags below, which libtiff knows only once their codec is
    // chosen.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
    // In TiffColour's order.
    static const uint16_t kPhotometric[] = {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE,
                                            PHOTOMETRIC_RGB, PHOTOMETRIC_PALETTE,
                                            PHOTOMETRIC_YCBCR};
    // Indexed by the enum's value, so a new TiffColour needs its entry at the same position.
    const uint16_t photometric = kPhotometric[static_cast<int>(spec.colour)];
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    if (spec.compression == COMPRESSION_JPEG) {
      TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
      // The codec then takes RGB samples and converts to YCbCr itself. It also affects the tile
      // and scanline sizes asked for below, so it must be set before them.
      if (photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // libtiff's horizontal predictor does not work on samples narrower than 8 bits.
    if ((spec.compression == COMPRESSION_LZW || spec.compression == COMPRESSION_ADOBE_DEFLATE) &&
        spec.bits >= 8) {
      TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    if (alpha) {
      const uint16_t extra[1] = {static_cast<uint16_t>(
          spec.alpha == TiffAlpha::kStraight ? EXTRASAMPLE_UNASSALPHA : EXTRASAMPLE_ASSOCALPHA)};
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // libtiff takes the length of the arrays from BitsPerSample, which therefore has to be set
    // already.
    if (palette) TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    if (spec.meta.orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, spec.meta.orientation);
    if (spec.meta.dpi != 0) {
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, spec.meta.dpi);
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, spec.meta.dpi);
    }
    // TIFFSetField is variadic and reads a 32-bit count here, so the cast from size_t is needed.
    if (!spec.meta.icc.empty()) {
      TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(spec.meta.icc.size()),
                   spec.meta.icc.data());
    }
    if (!spec.meta.xmp.empty()) {
      TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(spec.meta.xmp.size()),
                   spec.meta.xmp.data());
    }
    if (spec.pages > 1) {
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tiff, TIFFTAG_PAGENUMBER, page, spec.pages);
    }
    const int planes = spec.separate ? samples : 1;
    if (spec.tiled) {
      // TIFF requires tile sides to be multiples of 16. The sizes asked for next follow from these
      // tags, so they come after.
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
      std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tiff)));
      const size_t row = static_cast<size_t>(TIFFTileRowSize(tiff));
      for (int plane = 0; plane < planes && ok; ++plane) {
        for (uint32_t y = 0; y < height && ok; y += 16) {
          for (uint32_t x = 0; x < width && ok; x += 16) {
            // Clears the previous tile, since pack ORs samples narrower than 8 bits into place.
            std::fill(tile.begin(), tile.end(), 0);
            // A tile is always filled whole. In a picture 20 wide and 10 high, the tile at x = 16
            // repeats column 19 up to column 31, and rows 10 to 15 repeat row 9.
            for (uint32_t r = 0; r < 16; ++r) pack(x, y + r, 16, plane, tile.data() + r * row);
            ok = TIFFWriteTile(tiff, tile.data(), x, y, 0, static_cast<uint16_t>(plane)) >= 0;
          }
        }
      }
    } else {
      // JPEG strips must hold whole blocks, 16 rows when chroma is halved vertically; only the
      // last strip may be shorter.
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, spec.compression == COMPRESSION_JPEG ? 16 : 5);
      std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tiff)));
      // One plane is finished before the next begins, so the rows within each strip reach the
      // encoder in order.
      for (int plane = 0; plane < planes && ok; ++plane) {
        for (uint32_t y = 0; y < height && ok; ++y) {
          std::fill(line.begin(), line.end(), 0);
          pack(0, y, width, plane, line.data());
          ok = TIFFWriteScanline(tiff, line.data(), y, static_cast<uint16_t>(plane)) >= 0;
        }
      }
    }
    ok = ok && TIFFWriteDirectory(tiff) != 0;
  }
  TIFFClose(tiff);
  ASSERT_TRUE(ok) << "libtiff could not write " << path;
}

// Works out all offsets first and then appends bytes in exactly that order, so any change in what
// is appended must be matched in the offsets. Without EXIF, the three bit depths lie at 122 and
// the pixels at 128.
void write_tags_first_tiff(const std::string& path, const Picture& picture, bool big_endian,
                           bool with_exif) {
  // Header, IFD0 and its values, the EXIF IFD and its values, the pixels.
  Bytes bytes = {static_cast<uint8_t>(big_endian ? 'M' : 'I'),
                 static_cast<uint8_t>(big_endian ? 'M' : 'I')};
  // Appends the low size bytes of value in the file's order: put(42, 2) gives 00 2A in big-endian
  // and 2A 00 in little-endian.
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes.push_back(static_cast<uint8_t>(value >> (8 * (big_endian ? size - 1 - i : i))));
    }
  };
  auto put_entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    put(tag, 2);
    put(type, 2);
    put(count, 4);
    // A single SHORT sits in the first two bytes of the four-byte value field whatever the byte
    // order, so the padding follows it. Writing it as four bytes would misplace it in a big-endian
    // file.
    if (type == 3 && count == 1) {
      put(value, 2);
      put(0, 2);
    } else {
      put(value, 4);
    }
  };
  put(42, 2);
  put(8, 4);
  // Must equal the number of put_entry calls for IFD0, since bits_at and everything after it
  // depend on it.
  const uint32_t count = with_exif ? 13 : 9;
  // Eight header bytes, two for the entry count, 12 per entry and four for the next-IFD offset.
  // With EXIF that is 8 + 2 + 156 + 4 = 170, which puts the EXIF directory at 176, its values at
  // 242, the texts at 270 and the pixels at 302.
  const uint32_t bits_at = 8 + 2 + 12 * count + 4;
  const uint32_t exif_count = 5, exif_at = bits_at + 6;
  const uint32_t exif_values = exif_at + 2 + 12 * exif_count + 4;  // date (20), time (8)
  const uint32_t texts_at = exif_values + 28;  // kTiffMake, then kTiffArtist
  const uint32_t data_at =
      with_exif ? texts_at + sizeof kTiffMake + sizeof kTiffArtist : bits_at + 6;
  const uint32_t data_size = 3 * picture.width * picture.height;
  put(count, 2);
  // Entries go in ascending tag order, as TIFF requires, which is why the optional ones are
  // interleaved.
  put_entry(256, 4, 1, picture.width);
  put_entry(257, 4, 1, picture.height);
  put_entry(258, 3, 3, bits_at);
  put_entry(259, 3, 1, 1);
  put_entry(262, 3, 1, 2);
  if (with_exif) put_entry(271, 2, sizeof kTiffMake, texts_at);
  put_entry(273, 4, 1, data_at);
  if (with_exif) put_entry(274, 3, 1, 6);  // orientation: turned
  put_entry(277, 3, 1, 3);
  put_entry(278, 4, 1, picture.height);
  put_entry(279, 4, 1, data_size);
  if (with_exif) put_entry(315, 2, sizeof kTiffArtist, texts_at + sizeof kTiffMake);
  if (with_exif) put_entry(0x8769, 4, 1, exif_at);
  put(0, 4);
  // Three SHORTs take six bytes and do not fit in an entry, so they are stored here, at bits_at.
  for (int i = 0; i < 3; ++i) put(8, 2);
  if (with_exif) {
    put(exif_count, 2);
    put_entry(0x829a, 5, 1, exif_values + 20);  // exposure time, a rational
    put_entry(0x8827, 3, 1, 400);               // ISO
    put_entry(0x9003, 2, 20, exif_values);      // date and time original
    put_entry(0x927c, 7, 4, 0x41424344);        // a maker note: left out
    put_entry(0xa005, 4, 1, 12345);             // interoperability link: left out
    put(0, 4);
    for (const char c : std::string(kExifDate)) bytes.push_back(static_cast<uint8_t>(c));
    // The NUL brings the date to the 20 bytes its entry declares, so the rational, 1/125, starts
    // at exif_values + 20.
    bytes.push_back(0);
    put(1, 4);
    put(125, 4);
    bytes.insert(bytes.end(), kTiffMake, kTiffMake + sizeof kTiffMake);
    bytes.insert(bytes.end(), kTiffArtist, kTiffArtist + sizeof kTiffArtist);
  }
  for (const Rgba& p : picture.pixels) bytes.insert(bytes.end(), {p.r, p.g, p.b});
  write_all(path, bytes.data(), bytes.size());
}

// Patches the value in place, so the file keeps its size and offsets. Fails the test if the tag is
// absent or holds more than one value.
void set_tiff_tag(const std::string& path, uint16_t tag, uint32_t value) {
  Bytes bytes = read_bytes(path);
  ASSERT_GE(bytes.size(), 8u);
  ASSERT_EQ(bytes[0], 'I') << "little-endian only";
  auto get = [&](size_t at, int size) {
    uint32_t v = 0;
    // at() throws on an offset past the end, so a damaged file cannot make this read outside the
    // buffer.
    for (int i = 0; i < size; ++i) v |= uint32_t{bytes.at(at + i)} << (8 * i);
    return v;
  };
  const uint32_t ifd = get(4, 4);
  for (uint32_t i = 0, count = get(ifd, 2); i < count; ++i) {
    // Skips the two-byte count and then 12 bytes per entry: tag at 0, type at 2, count at 4, value
    // at 8.
    const size_t entry = ifd + 2 + 12 * size_t{i};
    if (get(entry, 2) != tag) continue;
    // Type 3 is SHORT; any other type is written as four bytes. A value above 65535 loses its high
    // bits in a SHORT.
    const int size = get(entry + 2, 2) == 3 ? 2 : 4;
    ASSERT_EQ(get(entry + 4, 4), 1u) << "one value";
    for (int b = 0; b < size; ++b) bytes[entry + 8 + b] = static_cast<uint8_t>(value >> (8 * b));
    write_all(path, bytes.data(), bytes.size());
    return;
  }
  FAIL() << "no tag " << tag << " in " << path;
}

// Reads tags, then the EXIF directory, then the pixels twice: as stored samples and through
// libtiff's RGBA reader. pixels is left as it was when the layout is not 8-bit interleaved strips.
bool read_tiff(const std::string& path, TiffFile* file) {
  TIFF* tiff = open_tiff(path, "r");
  if (tiff == nullptr) {
    ADD_FAILURE() << "libtiff could not open " << path;
    return false;
  }
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &file->samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &file->bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &file->compression);
  // For LZW and deflate an absent tag reads as 1, no prediction, so 0 marks a compression for
  // which the predictor is not looked up.
  file->predictor = 0;
  if (file->compression == COMPRESSION_LZW || file->compression == COMPRESSION_ADOBE_DEFLATE) {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &file->predictor);
  }
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &file->photometric);
  // Makes the codec hand back RGB, so the scanlines below hold r, g and b.
  if (file->photometric == PHOTOMETRIC_YCBCR && file->compression == COMPRESSION_JPEG) {
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  file->extra_sample = 0;
  if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0) {
    file->extra_sample = extra[0];
  }
  file->meta = ImageMeta();
  uint32_t size = 0;
  void* data = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data)) {
    file->meta.icc.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  }
  if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &size, &data)) {
    file->meta.xmp.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  }
  TIFFGetField(tiff, TIFFTAG_ORIENTATION, &file->meta.orientation);
  uint16_t unit = 0;
  float x_resolution = 0, y_resolution = 0;
  // dpi stays 0 unless the file itself states inches and both resolutions are equal.
  if (TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_INCH &&
      TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x_resolution) &&
      TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y_resolution) && x_resolution == y_resolution) {
    file->meta.dpi = x_resolution;
  }
  char* text = nullptr;
  // libtiff owns the text, so it is copied into a string before the directory changes.
  file->make = TIFFGetField(tiff, TIFFTAG_MAKE, &text) && text != nullptr ? text : "";
  file->artist = TIFFGetField(tiff, TIFFTAG_ARTIST, &text) && text != nullptr ? text : "";
  file->exif_date.clear();
  file->exif_iso = 0;
  uint64_t exif_at = 0;
  if (TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif_at)) {
    // Reading the EXIF directory replaces the current one, so the page is remembered and selected
    // again before any pixels are read.
    const tdir_t page = TIFFCurrentDirectory(tiff);
    if (TIFFReadEXIFDirectory(tiff, exif_at)) {
      char* date = nullptr;
      if (TIFFGetField(tiff, EXIFTAG_DATETIMEORIGINAL, &date) && date != nullptr)
        file->exif_date = date;
      uint16_t count = 0;
      uint16_t* iso = nullptr;
      if (TIFFGetField(tiff, EXIFTAG_ISOSPEEDRATINGS, &count, &iso) && count > 0)
        file->exif_iso = iso[0];
    } else {
      ADD_FAILURE() << "libtiff could not read the EXIF directory of " << path;
    }
    TIFFSetDirectory(tiff, page);
  }

  bool ok = true;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  if (file->bits == 8 && !TIFFIsTiled(tiff) && planar == PLANARCONFIG_CONTIG) {
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tiff)));
    file->pixels = make_picture(width, height, [](uint32_t, uint32_t) { return Rgba{}; });
    const int n = file->samples;
    for (uint32_t y = 0; y < height && ok; ++y) {
      ok = TIFFReadScanline(tiff, line.data(), y, 0) >= 0;
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* s = line.data() + size_t{x} * n;
        Rgba& p = file->pixels.at(x, y);
        // One or two samples mean gray, three or more mean colour. Values are not interpreted: a
        // palette file yields its indices and a min-is-white file its inverted grays.
        p = n <= 2 ? Rgba{s[0], s[0], s[0], 255} : Rgba{s[0], s[1], s[2], 255};
        // Two or four samples end in alpha, so it is s[1] or s[3]; otherwise the pixel stays
        // opaque.
        if (n == 2 || n == 4) p.a = s[n - 1];
      }
    }
  }
  std::vector<uint32_t> raster(size_t{width} * height);
  // After the scanlines: libtiff reads strips in any order for it.
  ok = ok && TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 1);
  // The top-left origin asked for above puts row y at y * width. After a failed read this still
  // runs on the zeroed or partly filled raster, so only a true result makes the picture
  // meaningful.
  file->rgba_reader = make_picture(width, height, [&](uint32_t x, uint32_t y) {
    const uint32_t p = raster[size_t{y} * width + x];
    return Rgba{static_cast<uint8_t>(TIFFGetR(p)), static_cast<uint8_t>(TIFFGetG(p)),
                static_cast<uint8_t>(TIFFGetB(p)), static_cast<uint8_t>(TIFFGetA(p))};
  });
  file->pages = TIFFNumberOfDirectories(tiff);
  TIFFClose(tiff);
  if (!ok) ADD_FAILURE() << "libtiff could not read " << path;
  return ok;
}

}  // namespace brenvik_tool_test
