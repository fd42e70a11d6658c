// Where a run's results go and what they are named: folders, patterns,
// file names and their endings, method names.
#include <png.h>

#include <map>
#include <string>
#include <vector>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

// What a run added to dir(): each new file with its format, each new
// folder with "/".
std::map<std::string, std::string> added(const std::map<std::string, uintmax_t>& before,
                                         const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& [name, size] : tree(root)) {
    // Only names are compared, so a file that the run overwrites is not reported.
    if (before.count(name) != 0) continue;
    // The format is not taken from the ending: format_option_over_the_ending expects 'png' for
    // g.jpg.
    entries[name] = fs::is_directory(root / name) ? "/" : format_of(root / name);
  }
  return entries;
}

// One command line and exactly what it adds. Folders the run creates need entries of their own in
// `made`: 'new/framed.png' comes with 'new'. What prepare() creates does not belong there.
struct OutputCase {
  const char* name;
  void (*prepare)(const fs::path& dir);
  std::vector<std::string> args;
  std::map<std::string, std::string> made;  // what the run adds, as added() gives it
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// The cases fix how -o is read. An image ending means a file, in the format of that ending unless
// --format says otherwise; an existing folder, a closing slash or a name without such an ending
// means a folder; placeholders make a pattern. Methods appear in result names as they were typed,
// so 'grey' gives a-grey.png, while 'all' gives the library's names.
const OutputCase kOutputs[] = {
    {"file_name_picks_the_format", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "sepia", "-o", "sepia.jpg", "a.png"}, {{"sepia.jpg", "jpeg"}}},
    {"file_name_any_case", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "gray", "-o", "Gray.JPEG", "a.png"}, {{"Gray.JPEG", "jpeg"}}},
    {"file_name_of_the_same_format", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "frame", "-o", "framed.png", "a.png"}, {{"framed.png", "png"}}},
    {"file_name_in_a_new_folder", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "frame", "-o", "new/framed.png", "a.png"}, {{"new", "/"}, {"new/framed.png", "png"}}},
    {"existing_folder_with_an_ending",
     [](const fs::path& d) {
       valid_png(d / "a.png");
       // Because this folder exists, it wins over the .jpg ending, and the result goes inside as a
       // PNG. It is there before the run, so `made` leaves it out.
       fs::create_directory(d / "sepia.jpg");
     },
     {"-m", "sepia", "-o", "sepia.jpg", "a.png"}, {{"sepia.jpg/a-sepia.png", "png"}}},
    {"folder_by_its_slash", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "sepia", "-o", "new.jpg/", "a.png"}, {{"new.jpg", "/"}, {"new.jpg/a-sepia.png", "png"}}},
    {"name_without_an_ending_is_a_folder", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "grey", "-o", "results.v2", "a.png"},
     {{"results.v2", "/"}, {"results.v2/a-grey.png", "png"}}},
    {"format_option_into_a_folder", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"--format", "jpeg", "-m", "gray", "-o", "out", "a.png"},
     {{"out", "/"}, {"out/a-gray.jpg", "jpeg"}}},
    {"format_option_over_the_ending", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"--format=PNG", "-m", "gray", "-o", "g.jpg", "a.png"}, {{"g.jpg", "png"}}},
    {"pattern_with_name_and_method",
     [](const fs::path& d) {
       // Two inputs times two methods make four files. %s is the input's name without its ending
       // and %m the method: b.png with sepia becomes out/b-sepia.jpg.
       valid_png(d / "a.png");
       valid_png(d / "b.png");
     },
     {"-o", "out/%s-%m.jpg", "-m", "gray,sepia", "a.png", "b.png"},
     {{"out", "/"},
      {"out/a-gray.jpg", "jpeg"},
      {"out/a-sepia.jpg", "jpeg"},
      {"out/b-gray.jpg", "jpeg"},
      {"out/b-sepia.jpg", "jpeg"}}},
    {"pattern_beside_each_input", two_photos_in_camera_folders,
     {"-o", "%d/%s-%m", "-m", "sepia", "DCIM/100CANON/IMG_0001.png",
      "DCIM/101CANON/IMG_0001.png"},
     {{"DCIM/100CANON/IMG_0001-sepia.png", "png"}, {"DCIM/101CANON/IMG_0001-sepia.png", "png"}}},
    {"pattern_keeping_the_camera_folders", two_photos_in_camera_folders,
     {"-o", "out/%d/%s.jpg", "-m", "frame", "DCIM/100CANON/IMG_0001.png",
      "DCIM/101CANON/IMG_0001.png"},
     {{"out", "/"},
      {"out/DCIM", "/"},
      {"out/DCIM/100CANON", "/"},
      {"out/DCIM/100CANON/IMG_0001.jpg", "jpeg"},
      {"out/DCIM/101CANON", "/"},
      {"out/DCIM/101CANON/IMG_0001.jpg", "jpeg"}}},
    {"pattern_with_a_percent_sign", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "%s-100%%.png", "-m", "marco", "a.png"}, {{"a-100%.png", "png"}}},
    {"methods_by_english_and_spanish_names", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "grey,frame", "--method", "sepia", "-o", "out", "a.png"},
     {{"out", "/"}, {"out/a-grey.png", "png"}, {"out/a-frame.png", "png"}, {"out/a-sepia.png", "png"}}},
    {"all_by_the_library_names", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "all", "-o", "out", "a.png"},
     {{"out", "/"},
      {"out/a-grises.png", "png"},
      {"out/a-sepia.png", "png"},
      {"out/a-marco.png", "png"}}},
    {"panorama_of_20000_by_40",
     [](const fs::path& d) {
       // Very wide but only 0.8 MP, so it stays within the two limits that huge_side and huge_area
       // in failure_test.cpp exceed: 65535 pixels a side and 200 MP.
       write_png((d / "wide.png").string(), varied(20000, 40, 3), Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
     },
     {"-m", "frame", "-o", "wide-frame.png", "wide.png"}, {{"wide-frame.png", "png"}}},
};

class OutputTest : public ToolTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, WritesWhereAndAsAsked) {
  const OutputCase& c = GetParam();
  c.prepare(dir());
  const auto before = tree(dir());
  const Result result = run(c.args);
  ASSERT_EQ(result.status, 0) << result.err;
  // Comparing whole maps works both ways: a missing result, a wrong format and an extra entry,
  // such as a temporary file left behind, each fail the case.
  EXPECT_EQ(added(before, dir()), c.made);
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputTest, ::testing::ValuesIn(kOutputs));

}  // namespace
}  // namespace brenvik_tool_test
