// A small reader for the parts of a little-endian ELF shared library that
// say what it exports, needs and imports.
#ifndef BRENVIK_TESTS_ELF_FILE_H
#define BRENVIK_TESTS_ELF_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace brenvik_test {

struct ElfSymbol {
  std::string name;
  bool defined;
  uint64_t value;
  unsigned binding;  // STB_*
  unsigned type;     // STT_*
};

struct ElfSegment {
  uint32_t type;   // PT_*
  uint32_t flags;  // PF_*
  uint64_t align;
};

struct ElfFile {
  unsigned elf_class = 0;  // ELFCLASS32 or ELFCLASS64
  uint16_t type = 0;       // ET_*
  uint16_t machine = 0;    // EM_*
  uint32_t flags = 0;      // e_flags
  std::vector<ElfSymbol> dynamic_symbols;
  std::vector<std::string> needed;
  std::string soname;
  std::vector<std::string> run_paths;  // DT_RUNPATH and DT_RPATH
  bool text_relocations = false;
  std::vector<ElfSegment> segments;

  std::vector<std::string> exported() const;  // defined, global or weak
  std::vector<std::string> imported() const;  // undefined
};

// Reads `path`; on failure returns false and says why in `error`.
bool read_elf(const std::string& path, ElfFile& elf, std::string& error);

}  // namespace brenvik_test

#endif
