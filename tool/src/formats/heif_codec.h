// The part of HEIC and AVIF that needs libheif (and x265, aom, dav1d and
// libde265 behind it): the reader, the writers and the header's size. The
// tool loads it as a module of its own, libbrenvik_heif.so beside
// libbrenvik.so, when it first reads or writes a HEIF file, so that a run on
// other formats never starts those libraries; the tests and the fuzzers
// link it. The formats themselves, their sniffing and their writers' memory
// need none of it (heif_format.cpp), nor does the work it runs in a child
// process (contained.h), which stays in the tool.
#ifndef BRENVIK_TOOL_HEIF_CODEC_H
#define BRENVIK_TOOL_HEIF_CODEC_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "picture_format.h"

namespace brenvik_tool {

struct HeifCodec {
  bool (*read)(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error);
  bool (*write_heic)(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& pixels,
                     const WriteOptions& options, std::string* error);
  bool (*write_avif)(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& pixels,
                     const WriteOptions& options, std::string* error);
  bool (*header_size)(std::FILE* file, uint32_t* width, uint32_t* height);
};

// The module's file name, found through the tool's RUNPATH.
constexpr char kHeifModule[] = "libbrenvik_heif.so";

}  // namespace brenvik_tool

// The module's one entry, by this name.
extern "C" const brenvik_tool::HeifCodec* brenvik_heif_codec();

#endif
