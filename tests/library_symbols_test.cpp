// What the built libbrenvik.so exports, needs and imports: six JNI names,
// the platform's bitmap and log libraries (and on Android the C library, for
// the stack protector), and nothing that allocates, starts threads or needs
// a C++ runtime.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/elf_file.h"

#ifndef BRENVIK_LIBRARY_FILE
#error "BRENVIK_LIBRARY_FILE names the library under test"
#endif

namespace brenvik_test {
namespace {

// Vector equality compares order as well as content, so a new name must go where exported()
// returns it, not simply at the end. The _1 in each name is JNI's escape for an underscore in the
// Java class name.
const std::vector<std::string> kExports = {
    "Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises",
    "Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco",
    "Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia",
    "Java_com_korvath_brenvik_Vuzir_1ovuve_convertirGrises",
    "Java_com_korvath_brenvik_Vuzir_1ovuve_convertirMarco",
    "Java_com_korvath_brenvik_Vuzir_1ovuve_convertirSepia",
};

// What each build may need and import, sorted: the platform's bitmap
// service and log, and on Android what the stack protector (the NDK's
// default) takes from libc: the check that a frame's canary is intact, and
// on armeabi-v7a, which keeps it in no thread slot, the canary itself. The
// host build is the test programs' stand-in for a device.
struct Platform {
  const char* build;  // an Android ABI, or "host"
  // Kept sorted because the test sorts the library's own list before comparing.
  std::vector<std::string> needed;
  // Compared with imported() as returned, with no sort in the test, so the order here counts.
  std::vector<std::string> imported;
};

// Must stay above kPlatforms, which copies it during initialization; within one source file that
// runs in order of definition.
const std::vector<std::string> kAndroidNeeded = {"libc.so", "libjnigraphics.so", "liblog.so"};
const Platform kPlatforms[] = {
    {"host",
     {"libjnigraphics.so", "liblog.so"},
     {"AndroidBitmap_getInfo", "AndroidBitmap_lockPixels", "AndroidBitmap_unlockPixels",
      "__android_log_print"}},
    {"armeabi-v7a",
     kAndroidNeeded,
     {"AndroidBitmap_getInfo", "AndroidBitmap_lockPixels", "AndroidBitmap_unlockPixels",
      "__android_log_print", "__stack_chk_fail", "__stack_chk_guard"}},
    {"arm64-v8a",
     kAndroidNeeded,
     {"AndroidBitmap_getInfo", "AndroidBitmap_lockPixels", "AndroidBitmap_unlockPixels",
      "__android_log_print", "__stack_chk_fail"}},
    {"x86",
     kAndroidNeeded,
     {"AndroidBitmap_getInfo", "AndroidBitmap_lockPixels", "AndroidBitmap_unlockPixels",
      "__android_log_print", "__stack_chk_fail"}},
    {"x86_64",
     kAndroidNeeded,
     {"AndroidBitmap_getInfo", "AndroidBitmap_lockPixels", "AndroidBitmap_unlockPixels",
      "__android_log_print", "__stack_chk_fail"}},
};

#ifdef BRENVIK_ANDROID_ABI
constexpr char kBuild[] = BRENVIK_ANDROID_ABI;
#else
constexpr char kBuild[] = "host";
#endif

class LibrarySymbolsTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture. A failed ASSERT here keeps the test body from
  // running, so the bodies may use platform_ without a null check.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(read_elf(BRENVIK_LIBRARY_FILE, elf_, error)) << error;
    for (const Platform& platform : kPlatforms) {
      // The conversion to std::string makes this compare text; == on the two C strings would
      // compare addresses. The pointer stays valid because kPlatforms lives as long as the
      // program.
      if (std::string(kBuild) == platform.build) platform_ = &platform;
    }
    ASSERT_NE(platform_, nullptr) << "no expectations for " << kBuild;
  }
  ElfFile elf_;
  const Platform* platform_ = nullptr;
};

TEST_F(LibrarySymbolsTest, ExportsExactlyTheSixJniNames) {
  EXPECT_EQ(elf_.exported(), kExports);
}

TEST_F(LibrarySymbolsTest, ListedNamesAreAliasesOfTheClassNames) {
  std::map<std::string, uint64_t> address;
  for (const ElfSymbol& s : elf_.dynamic_symbols) {
    // Undefined entries are imports and have no address in this library to compare.
    if (s.defined) address[s.name] = s.value;
  }
  for (const char* method : {"convertirGrises", "convertirSepia", "convertirMarco"}) {
    const std::string own = std::string("Java_com_korvath_brenvik_Vuduv_1oduze_") + method;
    const std::string listed = std::string("Java_com_korvath_brenvik_Vuzir_1ovuve_") + method;
    // Checked before the lookups below because operator[] inserts 0 for an absent name, so two
    // missing exports would compare equal.
    ASSERT_TRUE(address.count(own) && address.count(listed)) << method;
    EXPECT_EQ(address[own], address[listed]) << method << " is compiled twice";
  }
}

TEST_F(LibrarySymbolsTest, NeedsOnlyThePlatformLibrariesItCalls) {
  // Sorted in a copy, so the order in which the linker recorded the libraries does not matter.
  std::vector<std::string> needed = elf_.needed;
  std::sort(needed.begin(), needed.end());
  EXPECT_EQ(needed, platform_->needed);
}

TEST_F(LibrarySymbolsTest, ImportsNothingThatAllocatesStartsThreadsOrNeedsACxxRuntime) {
  auto starts = [](const char* prefix) {
    // With start position 0, rfind can match only at the beginning: "_ZSt4cout" matches "_ZS", a
    // name with it further in does not.
    return [prefix](const std::string& name) { return name.rfind(prefix, 0) == 0; };
  };
  auto one_of = [](std::vector<std::string> names) {
    // Captures the list by value because the returned lambda outlives the one_of call.
    return [names](const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
  };
  const struct {
    const char* what;
    std::function<bool(const std::string&)> matches;
  } forbidden[] = {
      {"C allocation",
       one_of({"malloc", "calloc", "realloc", "free", "aligned_alloc", "posix_memalign",
               "memalign", "valloc", "mmap", "strdup"})},
      {"operator new or delete", [](const std::string& n) {
         // Mangled new, new[], delete and delete[]. Prefixes cover the overloads and both word
         // sizes, such as _Znwj and _Znwm.
         return n.rfind("_Znw", 0) == 0 || n.rfind("_Zna", 0) == 0 || n.rfind("_Zdl", 0) == 0 ||
                n.rfind("_Zda", 0) == 0;
       }},
      {"threads", [](const std::string& n) {
         // "thread" is searched for anywhere in the name, which also catches mangled C++ names;
         // "clone" must match whole.
         return n.rfind("pthread_", 0) == 0 || n.rfind("thrd_", 0) == 0 ||
                n.find("thread") != std::string::npos || n == "clone";
       }},
      {"exceptions", [](const std::string& n) {
         // The last prefix covers the unwind routines of the 32-bit ARM ABI.
         return n.rfind("__cxa_", 0) == 0 || n.rfind("_Unwind_", 0) == 0 ||
                n.rfind("__gxx_personality", 0) == 0 || n.rfind("__aeabi_unwind", 0) == 0;
       }},
      {"RTTI and vtables", [](const std::string& n) {
         return n.rfind("_ZTI", 0) == 0 || n.rfind("_ZTS", 0) == 0 || n.rfind("_ZTV", 0) == 0;
       }},
      {"the C++ library (iostreams and the rest of std)", starts("_ZS")},
      {"the C++ library (std members)", starts("_ZNS")},
      {"the C++ library (std members, const)", starts("_ZNKS")},
  };
  for (const std::string& name : elf_.imported()) {
    for (const auto& rule : forbidden) {
      // EXPECT lets the loops go on, so one run reports every offending import. A name can break
      // several rules: _ZNSt6threadD1Ev counts as threads and as a std member.
      EXPECT_FALSE(rule.matches(name)) << name << " is " << rule.what;
    }
  }
}

TEST_F(LibrarySymbolsTest, ImportsOnlyThePlatformCallsAndTheStackProtectors) {
  // An exact match, so a missing import fails as well as an extra one, for example when an Android
  // build loses __stack_chk_fail.
  EXPECT_EQ(elf_.imported(), platform_->imported);
}

}  // namespace
}  // namespace brenvik_test
