// Options as getopt users type them, what a run says by default and with
// -q and -v, the note on --quality, and the hints for inputs that cannot be
// read.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

// A command line and the files it must write into dir(), one picture a.png.
struct Spelling {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> written;  // under dir(), a.png left out
  bool listed;                        // stdout has the listing
};

void PrintTo(const Spelling& c, std::ostream* os) { *os << c.name; }

class SpellingTest : public ToolTest, public ::testing::WithParamInterface<Spelling> {};

TEST_P(SpellingTest, WritesWhatTheOptionsAsk) {
  const Spelling& c = GetParam();
  valid_png(dir() / "a.png");
  valid_png(dir() / "-dash.png");
  const Result result = run(c.args);
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> written;
  for (const auto& [name, size] : tree(dir())) {
    if (name != "a.png" && name != "-dash.png") written.push_back(name);
  }
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(!result.out.empty(), c.listed) << result.out;
}

const std::vector<std::string> kAllThree = {"jt", "jt/a-grises.png", "jt/a-marco.png",
                                            "jt/a-sepia.png"};

INSTANTIATE_TEST_SUITE_P(
    Options, SpellingTest,
    ::testing::Values(
        Spelling{"attached_values", {"-j4", "-q", "-o", "jt", "a.png"}, kAllThree, false},
        Spelling{"grouped_with_a_value", {"-qj4", "-ojt", "a.png"}, kAllThree, false},
        Spelling{"grouped_value_next", {"-qj", "4", "a.png", "-o", "jt"}, kAllThree, false},
        Spelling{"long_with_equals_and_next", {"--jobs=2", "--out", "jt", "a.png"}, kAllThree, true},
        Spelling{"method_attached", {"-msepia", "-oout/", "a.png"}, {"out", "out/a-sepia.png"}, true},
        // Names in any case; results are named in lower case.
        Spelling{"method_in_capitals", {"-m", "Sepia,FRAME", "-o", "out", "a.png"},
                 {"out", "out/a-frame.png", "out/a-sepia.png"}, true},
        Spelling{"format_in_capitals", {"--format=JPEG", "-m", "gray", "-o", "out", "a.png"},
                 {"out", "out/a-gray.jpg"}, true},
        // The later of two counts, as with getopt tools; -m lists add up.
        Spelling{"later_out_counts", {"-m", "sepia", "-o", "a/", "-o", "b/", "a.png"},
                 {"b", "b/a-sepia.png"}, true},
        Spelling{"later_format_counts", {"--format", "jpeg", "--format", "png", "-m", "sepia",
                                         "-o", "out", "a.png"},
                 {"out", "out/a-sepia.png"}, true},
        Spelling{"methods_add_up", {"-m", "sepia", "-m", "gray", "-o", "out", "a.png"},
                 {"out", "out/a-gray.png", "out/a-sepia.png"}, true},
        Spelling{"quiet_then_verbose", {"-qv", "-m", "sepia", "-o", "out", "a.png"},
                 {"out", "out/a-sepia.png"}, true},
        Spelling{"verbose_then_quiet", {"-vq", "-m", "sepia", "-o", "out", "a.png"},
                 {"out", "out/a-sepia.png"}, false},
        // After --, a name starting with - is an input.
        Spelling{"double_dash", {"-m", "sepia", "-o", "out", "--", "-dash.png"},
                 {"out", "out/-dash-sepia.png"}, true}));

// What a run shows by default, with -q and with -v, the later of them
// counting: the listing on stdout, the library's log lines on stderr.
TEST_F(ToolTest, ListingByDefaultLogLinesWithVerbose) {
  const std::vector<Input> inputs = write_inputs(dir(), 2);
  struct Case {
    std::vector<std::string> args;
    bool listed;
    bool logged;
  };
  const Case cases[] = {
      {{}, true, false},         {{"-v"}, true, true},          {{"-q"}, false, false},
      {{"-q", "-v"}, true, true}, {{"--verbose", "--quiet"}, false, false},
  };
  for (const Case& c : cases) {
    for (const size_t pictures : {size_t{1}, size_t{2}}) {
      std::vector<std::string> args = c.args;
      std::string joined;
      for (const std::string& arg : args) joined += arg + " ";
      SCOPED_TRACE(joined + std::to_string(pictures) + " picture(s)");
      args.insert(args.end(), {"-m", "sepia", "-o", "out"});
      for (size_t i = 0; i < pictures; ++i) args.push_back(inputs[i].name);
      const Result result = run(args);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(!result.out.empty(), c.listed) << result.out;
      std::vector<std::string> expected_log;
      if (c.logged) {
        for (size_t i = 0; i < pictures; ++i) {
          for (const std::string& line : log_of("convertirSepia", inputs[i].picture.width,
                                                inputs[i].picture.height)) {
            expected_log.push_back(line);
          }
        }
      }
      std::vector<std::string> lines = lines_of(result.err);
      EXPECT_EQ(lines.size(), expected_log.size()) << result.err;
      if (pictures == 1) {
        EXPECT_EQ(lines, expected_log);
      }
    }
  }
}

// --quality with results it does not apply to: one note a run, not with -q.
TEST_F(ToolTest, QualityThatResultsDoNotUseIsNoted) {
  write_inputs(dir(), 2);
  struct Case {
    std::vector<std::string> args;
    const char* note;  // empty: none
  };
  const std::string start = "brenvik: --quality 20 is for JPEG and lossy WebP results; ";
  const Case cases[] = {
      {{"--quality", "20"}, "PNG results do not use it"},
      {{"--quality", "20", "--format", "tiff"}, "TIFF results do not use it"},
      {{"--quality", "20", "--format", "heic"}, "HEIC results do not use it"},
      // A PNG original stores its pixels exactly: its WebP results too.
      {{"--quality", "20", "--format", "webp"}, "lossless WebP results do not use it"},
      {{"--quality", "20", "--format", "jpeg"}, ""},
      {{"--format", "tiff"}, ""},
      {{"-q", "--quality", "20"}, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    const std::string out = "out" + std::to_string(round++);
    args.insert(args.end(), {"-m", "gray,sepia", "-o", out, "p0.png", "p1.png"});
    SCOPED_TRACE(out);
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(result.err),
              c.note[0] == '\0' ? std::vector<std::string>{}
                                : std::vector<std::string>{start + c.note});
    EXPECT_EQ(file_names(dir() / out).size(), 4u);
  }
}

// An input that cannot be read gets a hint at what was meant.
struct Hint {
  const char* name;
  void (*prepare)(const fs::path& dir);
  std::vector<std::string> args;
  const char* message;  // one of the lines on stderr, whole
};

void PrintTo(const Hint& c, std::ostream* os) { *os << c.name; }

class HintTest : public ToolTest, public ::testing::WithParamInterface<Hint> {};

TEST_P(HintTest, MessageSaysWhatWorks) {
  const Hint& c = GetParam();
  c.prepare(dir());
  const Result result = run(c.args);
  EXPECT_EQ(result.status, 1);
  const std::vector<std::string> lines = lines_of(result.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << result.err;
}

void photos_with_two_endings(const fs::path& d) {
  fs::create_directories(d / "DCIM" / "100CANON");
  valid_png(d / "DCIM" / "100CANON" / "IMG_0001.PNG");
  valid_png(d / "DCIM" / "100CANON" / "IMG_0002.png");
  std::ofstream(d / "DCIM" / "100CANON" / "IMG_0003.MOV") << "a film\n";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, HintTest,
    ::testing::Values(
        // DCIM/* gives the camera folders: the hint names their pictures.
        Hint{"camera_folder", photos_with_two_endings, {"DCIM/100CANON"},
             "brenvik: cannot read 'DCIM/100CANON': it is a folder (to convert the pictures in "
             "it, give DCIM/100CANON/*.PNG DCIM/100CANON/*.png)"},
        Hint{"folder_of_camera_folders", two_photos_in_camera_folders, {"DCIM/"},
             "brenvik: cannot read 'DCIM/': it is a folder (to convert the pictures in it, give "
             "DCIM/*/*.png)"},
        Hint{"folder_with_a_space",
             [](const fs::path& d) {
               fs::create_directory(d / "My Photos");
               valid_png(d / "My Photos" / "a.png");
             },
             {"My Photos"},
             "brenvik: cannot read 'My Photos': it is a folder (to convert the pictures in it, "
             "give 'My Photos'/*.png)"},
        Hint{"folder_without_pictures",
             [](const fs::path& d) {
               fs::create_directories(d / "notes" / "old");
               std::ofstream(d / "notes" / "old" / "todo.txt") << "nothing\n";
             },
             {"notes"},
             "brenvik: cannot read 'notes': it is a folder (and neither it nor the folders in it "
             "hold a file with a picture's ending, such as .png, .jpg, .heic, .avif, .webp or "
             ".tif)"},
        Hint{"pattern_in_quotes", two_photos_in_camera_folders, {"DCIM/*/*.JPG"},
             "brenvik: cannot open 'DCIM/*/*.JPG': No such file or directory (as a pattern it "
             "matches no file; the shell expands patterns that are not in quotes)"},
        // vips' order: brenvik -m sepia photo.jpg out.jpg.
        Hint{"output_after_the_input", [](const fs::path& d) { valid_png(d / "a.png"); },
             {"-m", "sepia", "a.png", "sepia.jpg"},
             "brenvik: cannot open 'sepia.jpg': No such file or directory (to write the result "
             "under that name, give -o sepia.jpg)"},
        Hint{"output_after_the_input_three_methods",
             [](const fs::path& d) { valid_png(d / "a.png"); }, {"a.png", "copy.png"},
             "brenvik: cannot open 'copy.png': No such file or directory (to write the results "
             "under names like it, give -o copy-%m.png)"},
        // Not when -o is given, nor for a missing input that is not in the
        // output's place, nor for one that names no picture.
        Hint{"output_given", [](const fs::path& d) { valid_png(d / "a.png"); },
             {"-o", "out", "a.png", "b.png"}, "brenvik: cannot open 'b.png': No such file or directory"},
        Hint{"missing_first_of_two", [](const fs::path& d) { valid_png(d / "a.png"); },
             {"missing.png", "a.png"}, "brenvik: cannot open 'missing.png': No such file or directory"},
        Hint{"missing_non_picture", [](const fs::path& d) { valid_png(d / "a.png"); },
             {"a.png", "notes.txt"}, "brenvik: cannot open 'notes.txt': No such file or directory"}));

}  // namespace
}  // namespace brenvik_tool_test
