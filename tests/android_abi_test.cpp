// The Android-ABI libbrenvik.so as the platform's loader and app stores see
// it: its CPU and calling convention, and how it loads. What it exports,
// needs and imports is checked by library_symbols_test on the same file.
#include <gtest/gtest.h>

#include <elf.h>

#include <string>

#include "tests/elf_file.h"

#ifndef BRENVIK_LIBRARY_FILE
#error "BRENVIK_LIBRARY_FILE names the library under test"
#endif
#ifndef BRENVIK_ANDROID_ABI
#error "BRENVIK_ANDROID_ABI names the Android ABI it is built for"
#endif

namespace brenvik_test {
namespace {

struct AbiShape {
  const char* abi;
  unsigned elf_class;
  uint16_t machine;
  uint32_t flags;
  uint64_t page_size;  // every LOAD segment is aligned to a multiple of it
};

// armeabi-v7a is EABI version 5 with the soft-float calling convention: a
// hard-float library (Debian's armhf) does not load in an Android process.
// 64-bit libraries must load on devices with 16 KB pages, whatever the CPU.
constexpr AbiShape kShapes[] = {
    {"armeabi-v7a", ELFCLASS32, EM_ARM, EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_SOFT, 4096},
    {"arm64-v8a", ELFCLASS64, EM_AARCH64, 0, 16384},
    {"x86", ELFCLASS32, EM_386, 0, 4096},
    {"x86_64", ELFCLASS64, EM_X86_64, 0, 16384},
};

class AndroidAbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(read_elf(BRENVIK_LIBRARY_FILE, elf_, error)) << error;
    for (const AbiShape& shape : kShapes) {
      if (std::string(BRENVIK_ANDROID_ABI) == shape.abi) shape_ = &shape;
    }
    ASSERT_NE(shape_, nullptr) << "no expectations for " << BRENVIK_ANDROID_ABI;
  }
  ElfFile elf_;
  const AbiShape* shape_ = nullptr;
};

TEST_F(AndroidAbiTest, IsASharedLibraryForTheAbisCpuAndCallingConvention) {
  EXPECT_EQ(elf_.type, ET_DYN);
  EXPECT_EQ(elf_.elf_class, shape_->elf_class);
  EXPECT_EQ(elf_.machine, shape_->machine);
  EXPECT_EQ(elf_.flags, shape_->flags) << std::hex << "e_flags are 0x" << elf_.flags;
  EXPECT_EQ(elf_.soname, "libbrenvik.so");
}

// The loader refuses text relocations from API 23 on; a run path would only
// carry a directory of the build machine into the app.
TEST_F(AndroidAbiTest, HasNoTextRelocationsNorRunPath) {
  EXPECT_FALSE(elf_.text_relocations);
  EXPECT_TRUE(elf_.run_paths.empty()) << elf_.run_paths.front();
}

TEST_F(AndroidAbiTest, MapsNoCodeWritableAndNoStackExecutable) {
  bool stack_described = false;
  for (const ElfSegment& segment : elf_.segments) {
    if (segment.type == PT_LOAD) {
      EXPECT_FALSE((segment.flags & PF_W) && (segment.flags & PF_X)) << "writable code";
    }
    if (segment.type == PT_GNU_STACK) {
      stack_described = true;
      EXPECT_EQ(segment.flags & PF_X, 0u) << "executable stack";
    }
  }
  // Without PT_GNU_STACK the loader assumes an executable stack.
  EXPECT_TRUE(stack_described);
}

TEST_F(AndroidAbiTest, AlignsEveryLoadSegmentToThePageSize) {
  int loads = 0;
  for (const ElfSegment& segment : elf_.segments) {
    if (segment.type != PT_LOAD) continue;
    ++loads;
    EXPECT_EQ(segment.align % shape_->page_size, 0u)
        << "LOAD segment aligned to " << segment.align;
  }
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace brenvik_test
