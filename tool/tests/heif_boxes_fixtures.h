// HEIF files put together box by box from coded images libheif encodes:
// grids, overlays, nested derivations, alpha, and the hostile variants of
// them (a stream whose size is not the file's, overlays off their canvas,
// shared tiles...), for the tests of what the tool checks before libheif
// and its decoders act.
#ifndef BRENVIK_TOOL_TESTS_HEIF_BOXES_FIXTURES_H
#define BRENVIK_TOOL_TESTS_HEIF_BOXES_FIXTURES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "png_fixtures.h"

namespace brenvik_tool_test {

using Bytes = std::vector<uint8_t>;

// A box of `type` around `body`; a full box when `version` is not negative.
Bytes heif_box(const char* type, const Bytes& body, int version = -1, uint32_t flags = 0);
Bytes ispe_box(uint32_t width, uint32_t height);
// An auxC property naming an alpha image.
Bytes alpha_auxc_box();
// A grid's description (idat data): rows x columns tiles, the picture
// width x height.
Bytes grid_description(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height);
// An overlay's description: its canvas and each input's offset.
Bytes overlay_description(uint32_t width, uint32_t height,
                          const std::vector<std::pair<int32_t, int32_t>>& offsets);

// One coded image as libheif encodes it: its configuration box (hvcC or
// av1C) and its data.
struct CodedImage {
  bool avif = false;
  Bytes config;
  Bytes data;
};
// Encodes `picture` with libheif (HEVC, or AV1 with `avif`), at `quality`;
// `gray` stores it monochrome (the picture's r).
CodedImage encode_coded_image(const Picture& picture, bool avif, int quality = 90,
                              bool gray = false);
// The hvcC box `config` with its SPS rewritten to claim width x height
// (and no conformance window).
Bytes hvcc_claiming(const Bytes& config, uint32_t width, uint32_t height);

// The items of a HEIF file, written as ftyp, meta and mdat.
class HeifBuilder {
 public:
  explicit HeifBuilder(bool avif = false) : avif_(avif) {}
  // Adds a property; returns its index for add_item.
  uint32_t add_property(const Bytes& box);
  // An item of `type` ("hvc1", "av01", "grid", "iovl", "iden", "Exif"),
  // with `data` in mdat (or in idat), split into `extents` extents;
  // `properties` are indices from add_property, essential ones negated.
  void add_item(uint32_t id, const char* type, const Bytes& data,
                const std::vector<int>& properties, bool hidden = false, bool in_idat = false,
                unsigned extents = 1);
  // A coded image with its configuration and ispe.
  void add_coded(uint32_t id, const CodedImage& image, uint32_t width, uint32_t height,
                 bool hidden = true);
  void add_reference(const char* type, uint32_t from, const std::vector<uint32_t>& to);
  void set_primary(uint32_t id) { primary_ = id; }
  Bytes build() const;
  void write(const std::string& path) const;

 private:
  struct Item {
    uint32_t id;
    std::string type;
    Bytes data;
    std::vector<int> properties;
    bool hidden, in_idat;
    unsigned extents;
  };
  struct Reference {
    std::string type;
    uint32_t from;
    std::vector<uint32_t> to;
  };
  Bytes meta(size_t data_start) const;

  bool avif_;
  uint32_t primary_ = 1;
  std::vector<Bytes> properties_;
  std::vector<Item> items_;
  std::vector<Reference> references_;
};

}  // namespace brenvik_tool_test

#endif
