/*
 * Loads a whole ELF file into memory and copies the parts the tests ask about into an ElfFile.
 * read_elf checks the magic and byte order, then picks the 32-bit or 64-bit instantiation of
 * parse, which walks program headers first and then the dynamic symbol and dynamic sections. File
 * offsets go through Reader, whose bounds checks turn a truncated or inconsistent file into an
 * error message. The export and import lists are worked out afterwards from the collected symbols.
 */
#include "tests/elf_file.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace brenvik_test {
namespace {

// Gives the 32-bit structures the same member names as Elf64, so parse is written once for both
// layouts.
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Phdr = Elf32_Phdr;
  using Sym = Elf32_Sym;
  using Dyn = Elf32_Dyn;
  static unsigned bind(unsigned char info) { return ELF32_ST_BIND(info); }
  static unsigned type(unsigned char info) { return ELF32_ST_TYPE(info); }
};

struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Phdr = Elf64_Phdr;
  using Sym = Elf64_Sym;
  using Dyn = Elf64_Dyn;
  static unsigned bind(unsigned char info) { return ELF64_ST_BIND(info); }
  static unsigned type(unsigned char info) { return ELF64_ST_TYPE(info); }
};

class Reader {
 public:
  explicit Reader(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  // Copies with memcpy because a file offset need not be aligned for T.
  template <typename T>
  bool at(uint64_t offset, T& out) const {
    // The offset is compared before the subtraction, so a huge offset cannot wrap around and pass.
    // With 100 bytes and a 16-byte T, offset 84 is the last one accepted.
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + offset, sizeof(T));
    return true;
  }

  // Both offset and limit count from the start of the file, and limit is one past the last usable
  // byte. A string with no terminator before limit is refused, so a name never runs on into
  // whatever follows its table.
  bool string_at(uint64_t offset, uint64_t limit, std::string& out) const {
    limit = std::min<uint64_t>(limit, bytes_.size());
    if (offset >= limit) return false;
    const char* begin = bytes_.data() + offset;
    const char* end = std::find(begin, bytes_.data() + limit, '\0');
    if (end == bytes_.data() + limit) return false;
    out.assign(begin, end);
    return true;
  }

 private:
  std::vector<char> bytes_;
};

// On failure elf may already hold the entries read so far, so a caller should use it only after a
// true result.
template <typename E>
bool parse(const Reader& file, ElfFile& elf, std::string& error) {
  typename E::Ehdr header;
  if (!file.at(0, header)) return error = "truncated header", false;
  elf.type = header.e_type;
  elf.machine = header.e_machine;
  elf.flags = header.e_flags;

  for (unsigned i = 0; i < header.e_phnum; ++i) {
    typename E::Phdr segment;
    // Steps by the entry size the header states, not by sizeof, and multiplies in 64 bits so the
    // product cannot wrap in 32.
    if (!file.at(header.e_phoff + uint64_t{i} * header.e_phentsize, segment)) {
      return error = "truncated program header", false;
    }
    elf.segments.push_back({segment.p_type, segment.p_flags, segment.p_align});
  }

  // All section headers are read before any is interpreted, because sh_link may name a section
  // that comes later in the table.
  std::vector<typename E::Shdr> sections(header.e_shnum);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    if (!file.at(header.e_shoff + uint64_t{i} * header.e_shentsize, sections[i])) {
      return error = "truncated section header", false;
    }
  }
  // sh_link is the index of the string table that belongs to a section. With that table at 0x200
  // and 0x40 bytes long, name offset 0x10 is searched from 0x210 up to 0x240.
  auto linked_strings = [&](const typename E::Shdr& section, uint64_t offset, std::string& out) {
    if (section.sh_link >= sections.size()) return false;
    const typename E::Shdr& strings = sections[section.sh_link];
    return file.string_at(strings.sh_offset + offset, strings.sh_offset + strings.sh_size, out);
  };

  for (const typename E::Shdr& section : sections) {
    if (section.sh_type == SHT_DYNSYM) {
      // A zero entry size gives no entries instead of a division by zero. A 72-byte table of
      // 24-byte entries gives 3, of which the loop below keeps 2.
      const uint64_t count = section.sh_entsize ? section.sh_size / section.sh_entsize : 0;
      for (uint64_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
        typename E::Sym symbol;
        if (!file.at(section.sh_offset + i * section.sh_entsize, symbol)) {
          return error = "truncated symbol table", false;
        }
        ElfSymbol out{{}, symbol.st_shndx != SHN_UNDEF, symbol.st_value,
                      E::bind(symbol.st_info), E::type(symbol.st_info)};
        if (!linked_strings(section, symbol.st_name, out.name)) {
          return error = "bad symbol name", false;
        }
        elf.dynamic_symbols.push_back(out);
      }
    } else if (section.sh_type == SHT_DYNAMIC) {
      const uint64_t count = section.sh_entsize ? section.sh_size / section.sh_entsize : 0;
      for (uint64_t i = 0; i < count; ++i) {
        typename E::Dyn entry;
        if (!file.at(section.sh_offset + i * section.sh_entsize, entry)) {
          return error = "truncated dynamic section", false;
        }
        // DT_NULL ends the list even when the section has room left after it.
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED || entry.d_tag == DT_SONAME || entry.d_tag == DT_RUNPATH ||
            entry.d_tag == DT_RPATH) {
          std::string text;
          if (!linked_strings(section, entry.d_un.d_val, text)) {
            return error = "bad string in the dynamic section", false;
          }
          if (entry.d_tag == DT_NEEDED) elf.needed.push_back(text);
          if (entry.d_tag == DT_SONAME) elf.soname = text;
          if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) elf.run_paths.push_back(text);
        }
        if (entry.d_tag == DT_TEXTREL) elf.text_relocations = true;
        // A linker can announce text relocations by the DT_TEXTREL tag or by this bit in DT_FLAGS,
        // so either one sets the result.
        if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_TEXTREL)) {
          elf.text_relocations = true;
        }
      }
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> ElfFile::exported() const {
  std::vector<std::string> names;
  for (const ElfSymbol& s : dynamic_symbols) {
    // Local symbols are left out because other libraries cannot bind to them.
    if (s.defined && (s.binding == STB_GLOBAL || s.binding == STB_WEAK)) names.push_back(s.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ElfFile::imported() const {
  std::vector<std::string> names;
  for (const ElfSymbol& s : dynamic_symbols) {
    // Binding is not looked at, so weak undefined symbols are listed as well.
    if (!s.defined) names.push_back(s.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool read_elf(const std::string& path, ElfFile& elf, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error = "cannot open " + path, false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size test comes first: it makes the reads of the EI_DATA and EI_CLASS bytes below stay
  // inside the buffer.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return error = path + " is not an ELF file", false;
  }
  if (bytes[EI_DATA] != ELFDATA2LSB) return error = "not little-endian", false;
  // Clears what an earlier read left, since parse appends to the lists. The errors above return
  // before this and leave elf as it was.
  elf = ElfFile{};
  // Read before bytes is moved into the reader. The class byte stays in elf to choose the
  // instantiation.
  elf.elf_class = static_cast<unsigned char>(bytes[EI_CLASS]);
  const Reader file(std::move(bytes));
  if (elf.elf_class == ELFCLASS32) return parse<Elf32>(file, elf, error);
  if (elf.elf_class == ELFCLASS64) return parse<Elf64>(file, elf, error);
  return error = "unknown ELF class", false;
}

}  // namespace brenvik_test
