#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora in the input layouts their sources
describe: fuzz/corpus/ for fuzz/brenvik_fuzz.cpp, fuzz/deflate_corpus/ for
fuzz/deflate_fuzz.cpp. Run from anywhere; it overwrites the seeds."""
import os
import struct
import zlib

GRISES, SEPIA, MARCO = 0, 1, 2
ALIAS = 3  # added to a method: the same method under its alias export


def field(kind, value):
    return struct.pack("<BI", kind, value & 0xFFFFFFFF)


def small(n):        # width/height kind 0: value % 40
    return field(0, n)


def medium(n):       # kind 2: value % 1100 (width), % 100 (height)
    return field(2, n)


def edge(index):     # kind 1: kEdgeValues[index]
    return field(1, index)


def raw(n):          # kind 3: value as is
    return field(3, n)


def tight():         # stride kind 0: 4 x width
    return field(0, 0)


def padded(extra):   # stride kind 1: 4 x width + extra % 64
    return field(1, extra)


def short(missing):  # stride kind 2: 4 x width - 1 - missing % 4
    return field(2, missing)


def stride_edge(index):  # stride kind 3: kEdgeValues[index]
    return field(3, index)


def stride_raw(n):       # stride kind 4: value as is
    return field(4, n)


OK = field(0, 0)


def code(value):     # getInfo/lock kind 2: value as is
    return field(2, value)


def description(width, height, stride, fmt=None, flags=0, get_info=OK, lock=OK):
    fmt = field(0, 0) if fmt is None else field(1, fmt)
    return width + height + stride + fmt + struct.pack("<I", flags) + get_info + lock


def pixels(n):
    # Colours that matter to the rules: black, white, primaries, greys, the
    # sepia values that sit just below a whole number in double arithmetic.
    base = bytes([0, 0, 0, 255, 255, 255, 255, 0, 255, 0, 0, 128, 0, 255, 0, 7,
                  0, 0, 255, 200, 128, 128, 128, 255, 4, 11, 21, 99, 28, 2, 17, 1,
                  65, 15, 10, 60, 1, 1, 0, 3, 2, 2, 1, 250, 10, 20, 31, 77])
    return (base * (n // len(base) + 1))[:n]


def seed(method, same, src, dst, pixel_count=48):
    return bytes([method, 1 if same else 0]) + src + dst + pixels(pixel_count)


SEEDS = {
    "grises_tight_5x3": seed(GRISES, False, description(small(5), small(3), tight()),
                             description(small(5), small(3), tight())),
    "sepia_padded_into_larger": seed(
        SEPIA, False, description(small(25), small(23), padded(9)),
        description(small(30), small(31), padded(4), flags=1)),
    "marco_in_place_padded": seed(MARCO, True, description(small(39), small(30), padded(12)),
                                  b"\0" * 34),
    "marco_alias_wide_rows": seed(MARCO + ALIAS, False,
                                  description(medium(1030), small(24), tight()),
                                  description(medium(1031), small(24), padded(3))),
    "grises_1xN_into_Nx1_refused": seed(
        GRISES, False, description(small(1), small(17), padded(1)),
        description(small(17), small(1), tight())),
    "sepia_1xN_padded": seed(SEPIA, False, description(small(1), small(17), padded(1)),
                             description(small(1), small(17), padded(6))),
    "grises_Nx1_in_place": seed(GRISES, True, description(small(37), small(1), padded(2)),
                                b"\0" * 34),
    "sepia_destination_narrower": seed(SEPIA, False, description(small(8), small(4), tight()),
                                       description(small(7), small(9), tight())),
    "grises_source_stride_short": seed(GRISES, False, description(small(6), small(3), short(0)),
                                       description(small(6), small(3), tight())),
    "sepia_width_near_2_31": seed(SEPIA, False, description(edge(27), small(1), stride_edge(35)),
                                  description(edge(28), small(2), stride_raw(0xFFFFFFFF))),
    "grises_height_near_2_32_shorter": seed(
        GRISES, False, description(small(1), edge(35), tight()),
        description(small(1), edge(34), tight())),
    "marco_format_and_failures": seed(
        MARCO, False, description(small(3), small(3), tight(), get_info=code(5), lock=code(-3)),
        description(small(3), small(3), tight(), fmt=4)),
    "grises_lock_fails": seed(GRISES, False, description(small(2), small(2), tight(), lock=code(7)),
                              description(small(2), small(2), tight(), lock=code(-1))),
    "sepia_get_info_fails": seed(SEPIA, False,
                                 description(small(2), small(2), tight(), get_info=code(-2)),
                                 description(small(2), small(2), tight())),
    "grises_zero_width_tall": seed(GRISES, False, description(small(0), raw(5000), tight()),
                                   description(small(1), raw(5001), padded(0))),
}



# fuzz/deflate_fuzz.cpp: an even first byte and a raw DEFLATE stream, or an
# odd one (with the compressor in bits 1-4, and bit 5 for skewed bytes), a
# bit to flip, bytes to cut and what to compress.
def raw_stream(data, level, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=0):
    z = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    piece = flush_every or len(data) + 1
    out = b"".join(z.compress(data[i:i + piece]) + (z.flush(zlib.Z_SYNC_FLUSH) if flush_every else b"")
                   for i in range(0, len(data), piece))
    return b"\0" + out + z.flush()


def compressed(compressor, data, flip=0xFFFF, cut=0):
    return bytes([1 | compressor << 1]) + struct.pack("<HB", flip, cut) + data


ROWS = bytes((x * 3 + y) // 4 % 256 for y in range(12) for x in range(160))
TEXT = b"gray sepia and a black frame, " * 20

DEFLATE_SEEDS = {
    "zlib_dynamic": raw_stream(TEXT + ROWS, 6),
    "zlib_fixed": raw_stream(ROWS, 6, zlib.Z_FIXED),
    "zlib_stored": raw_stream(TEXT[:100], 0),
    "zlib_sync_flushes": raw_stream(ROWS, 6, flush_every=300),
    "libdeflate6_rows": compressed(6, ROWS),
    "libdeflate12_text_flipped": compressed(12, TEXT, flip=0x0100),
    "libdeflate0_cut": compressed(0, TEXT, cut=3),
    "zlib_fixed_rows_cut": compressed(13, ROWS, cut=1),
    "zlib_block_flushes": compressed(14, ROWS + TEXT),
    "zlib_huffman_only_flipped": compressed(15, TEXT, flip=77),
    # Bit 5 of the first byte: 64 KiB of skewed bytes, seeded by the rest.
    "libdeflate6_skewed": compressed(16 | 6, b"seed"),
    "zlib_fixed_skewed_cut": compressed(16 | 13, b"cut", cut=2),
}


def write(folder, seeds):
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), folder)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    write("corpus", SEEDS)
    write("deflate_corpus", DEFLATE_SEEDS)
