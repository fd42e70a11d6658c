// The command line as vips and ImageMagick users know it: its usage, help
// and version, its usage errors, -q (options_test.cpp has the options'
// spellings and what a run says).
#include <string>
#include <vector>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

// Help that was asked for counts as success: status 0, the text on standard output and nothing on
// standard error. Running without arguments is the opposite case, with status 2 and the usage on
// standard error.
TEST_F(ToolTest, HelpDescribesTheInterface) {
  const Result result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // With a start position of 0, rfind can match only at the very beginning, so this is a
  // starts-with test: any other position gives npos, not 0. The same idiom serves for the other
  // prefixes in these tests.
  EXPECT_EQ(result.out.rfind("Usage: brenvik [OPTION]... INPUT...", 0), 0u);
  // Words the help has to contain somewhere, in any order: the methods with their other names, the
  // placeholders of a pattern, the options, and terms from the notes. The search respects case, so
  // 'JPEG' is not met by the 'png, jpeg' of the format list.
  for (const char* word :
       {"grises", "gray", "grey", "sepia", "marco", "frame", "all", "--out", "%s", "%m", "%d",
        "--format", "png, jpeg", "--quality", "--jobs", "--max-megapixels", "--memory-budget",
        "--quiet", "--verbose", "--sample", "--version", "JPEG", "SIGTERM", "Exit status"}) {
    // EXPECT, not ASSERT, so one run reports every missing word, each by its name.
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
  // Made from the options' table: within a terminal's width, and each
  // option's text in its column.
  for (const std::string& line : lines_of(result.out)) {
    // The line may hold at most 79 characters, counted in bytes by size().
    EXPECT_LT(line.size(), 80u) << line;
    // Only lines that start an option are measured: two spaces and a dash for one with a short
    // letter, six spaces and two dashes for one with just a long name. Wrapped text and headings
    // pass by.
    if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0) {
      // Searching from index 6 skips the indent, which is itself a run of spaces. In '  -q,
      // --quiet' the long name starts at index 6, as it does after six spaces. The first double
      // space from there ends the option, while a single space before a value's name does not.
      const size_t gap = line.find("  ", 6);
      // Index of the first character of the description. If the line has no double space, gap is
      // npos and so is this, and the check below fails, because npos + 2 wraps round to 1.
      const size_t text = line.find_first_not_of(' ', gap);
      // Descriptions start at index 23, counted from 0. An option of 13 characters is thus padded
      // with ten spaces, and one of 21 still fits with two. A longer one pushes its text along: if
      // it ends at 25, the text has to start at 27, exactly two spaces on.
      EXPECT_TRUE(text == 23 || (gap > 21 && text == gap + 2)) << line;
    }
  }
  // Asking for help leaves the test's folder as empty as it was.
  EXPECT_TRUE(tree(dir()).empty());
}

// Usage errors and refusals of the command line: one message, nothing
// written (the rows join the failure table's).
const Failure kCommandLineFailures[] = {
    {"no_input", [](const fs::path&) {}, {"-m", "sepia"}, 2, "brenvik: no input given"},
    {"file_name_for_three_results", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "one.jpg", "a.png"}, 2,
     "brenvik: -o 'one.jpg' takes one result, and this run makes 3: give a folder or a pattern "
     "such as 'out/%s-%m.jpg'"},
    {"standard_output_for_two_results",
     [](const fs::path& d) {
       // Two inputs with the single method sepia make the 2 results that the message counts.
       valid_png(d / "a.png");
       valid_png(d / "b.png");
     },
     {"-m", "sepia", "-o", "-", "a.png", "b.png"}, 2,
     "brenvik: -o '-' takes one result, and this run makes 2"},
    {"pattern_with_an_unknown_percent", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "out/%x.png", "a.png"}, 2, "brenvik: -o 'out/%x.png': a pattern takes %s"},
    {"pattern_with_an_unknown_ending", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "out/%s-%m.v2", "a.png"}, 2,
     "brenvik: '.v2' names no format brenvik writes (png, jpeg"},
    // A picture format's ending that brenvik does not write is no folder.
    {"out_names_a_gif", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "sepia", "-o", "out.gif", "a.png"}, 2,
     "brenvik: -o 'out.gif' names a GIF file, which brenvik does not write: name a .png, .jpg, "
     ".heic, .avif, .webp or .tif file, or a folder with a trailing / (-o 'out.gif/')"},
    {"out_names_a_bmp_in_capitals", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "dir/OUT.BMP", "a.png"}, 2, "brenvik: -o 'dir/OUT.BMP' names a BMP file"},
    {"pattern_names_jpeg_xl", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"--format", "png", "-o", "out/%s-%m.jxl", "a.png"}, 2,
     "brenvik: -o 'out/%s-%m.jxl' names JPEG XL files, which brenvik does not write: end it with "
     ".png, .jpg, .heic, .avif, .webp or .tif, or with no ending for the format of each input"},
    {"pattern_without_the_method",
     [](const fs::path& d) {
       // Without -m each input gets three results, but a pattern with %s alone gives all three of
       // a.png the one name out/a.png.
       valid_png(d / "a.png");
       valid_png(d / "b.png");
     },
     {"-o", "out/%s.png", "a.png", "b.png"}, 2,
     "brenvik: -o 'out/%s.png' names one file for each input, and each gets 3 results: put %m in "
     "the pattern"},
    // Said once, though all three results would replace it.
    {"pattern_naming_the_input", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "%d/%s.png", "-m", "sepia", "a.png"}, 2,
     "brenvik: writing './a.png' would replace the input 'a.png'; nothing was written"},
    {"file_name_naming_the_input", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "a.png", "-m", "sepia", "a.png"}, 2,
     "brenvik: writing 'a.png' would replace the input 'a.png'; nothing was written"},
    {"camera_folders_into_one", two_photos_in_camera_folders,
     {"-o", "out", "DCIM/100CANON/IMG_0001.png", "DCIM/101CANON/IMG_0001.png"}, 2,
     "brenvik: 'DCIM/100CANON/IMG_0001.png' and 'DCIM/101CANON/IMG_0001.png' would both write "
     "'out/IMG_0001-grises.png'; nothing was written (to write each beside its input: -o "
     "'%d/%s-%m')"},
    {"camera_folders_into_one_pattern", two_photos_in_camera_folders,
     {"-o", "out/%s-%m.jpg", "-m", "gray", "DCIM/100CANON/IMG_0001.png",
      "DCIM/101CANON/IMG_0001.png"},
     2,
     "brenvik: 'DCIM/100CANON/IMG_0001.png' and 'DCIM/101CANON/IMG_0001.png' would both write "
     "'out/IMG_0001-gray.jpg'; nothing was written (to write each beside its input"},
    {"unknown_format", [](const fs::path&) {}, {"--format", "bmp"}, 2,
     "brenvik: unknown format 'bmp': choose png, jpeg"},
    {"method_twice", [](const fs::path&) {}, {"-m", "gray,grises"}, 2,
     "brenvik: method 'grises' is given twice (also as 'gray')"},
    {"method_twice_through_all", [](const fs::path&) {}, {"-m", "all", "-m", "frame"}, 2,
     "brenvik: method 'frame' is given twice (also as 'marco')"},
    {"method_list_with_an_empty_name", [](const fs::path&) {}, {"-m", "gray,"}, 2,
     "brenvik: unknown method '': choose gray (grises), sepia, frame (marco) or all"},
    {"standard_input_twice", [](const fs::path&) {}, {"-", "-"}, 2,
     "brenvik: standard input ('-') is given twice"},
    {"megapixels_zero", [](const fs::path&) {}, {"--max-megapixels", "0"}, 2,
     "brenvik: megapixels '0' is not a number above 0"},
    {"megapixels_not_a_number", [](const fs::path&) {}, {"--max-megapixels=12MP"}, 2,
     "brenvik: megapixels '12MP' is not a number above 0"},
    {"memory_budget_zero", [](const fs::path&) {}, {"--memory-budget", "0"}, 2,
     "brenvik: memory budget '0' is not a whole number of MB above 0"},
    // -q is quiet, as in vips and ImageMagick; the JPEG quality is --quality.
    {"q_is_not_the_quality", [](const fs::path&) {}, {"-q", "90"}, 1,
     "brenvik: cannot open '90': No such file or directory"},
    {"picture_above_a_lowered_limit", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"--max-megapixels", "0.0005", "a.png"}, 1,
     "brenvik: cannot decode 'a.png': picture of 30x30 pixels (900 pixels) is too large: at most "
     "500 pixels (--max-megapixels)"},
    {"unknown_method", [](const fs::path&) {}, {"--method", "blur"}, 2,
     "brenvik: unknown method 'blur'"},
    {"unknown_option", [](const fs::path&) {}, {"--fast"}, 2,
     "brenvik: unknown option '--fast' (try brenvik --help)"},
    // The nearest long option is suggested.
    {"misspelt_option", [](const fs::path&) {}, {"--qualty", "90"}, 2,
     "brenvik: unknown option '--qualty': did you mean --quality? (try brenvik --help)"},
    {"long_option_begun", [](const fs::path&) {}, {"--verb"}, 2,
     "brenvik: unknown option '--verb': did you mean --verbose?"},
    {"longer_than_the_option", [](const fs::path&) {}, {"--output=x/"}, 2,
     "brenvik: unknown option '--output': did you mean --out?"},
    // ImageMagick's spelling, which would otherwise read as -q -u ... or
    // as -o with the value "ut".
    {"one_dash_long_option", [](const fs::path&) {}, {"-quality", "90"}, 2,
     "brenvik: unknown option '-quality': did you mean --quality?"},
    {"one_dash_out", [](const fs::path&) {}, {"-out", "x/"}, 2,
     "brenvik: unknown option '-out': did you mean --out?"},
    {"unknown_letter_in_a_group", [](const fs::path&) {}, {"-qx"}, 2,
     "brenvik: unknown option '-x' in '-qx' (try"},
    {"letter_of_a_long_option", [](const fs::path&) {}, {"-V"}, 2,
     "brenvik: unknown option '-V': did you mean --version?"},
    {"flag_with_a_value", [](const fs::path&) {}, {"--quiet=yes"}, 2,
     "brenvik: option '--quiet' takes no value"},
    {"grouped_value_missing", [](const fs::path&) {}, {"-qj"}, 2,
     "brenvik: option '-j' needs a value"},
    {"attached_value_checked", [](const fs::path&) {}, {"-j0"}, 2,
     "brenvik: jobs '0' is not a whole number from 1 to 1024"},
    {"method_in_capitals_unknown", [](const fs::path&) {}, {"-mBlur"}, 2,
     "brenvik: unknown method 'Blur'"},
    {"method_twice_in_another_case", [](const fs::path&) {}, {"-m", "sepia,SEPIA"}, 2,
     "brenvik: method 'sepia' is given twice"},
    {"missing_value", [](const fs::path&) {}, {"--out"}, 2, "brenvik: option '--out' needs a value"},
    {"empty_input_name", [](const fs::path& d) { valid_png(d / "a.png"); }, {"a.png", ""}, 2,
     "brenvik: an input file name is empty"},
    {"quality_zero", [](const fs::path&) {}, {"--quality", "0"}, 2,
     "brenvik: quality '0' is not a whole number from 1 to 100"},
    {"quality_above_100", [](const fs::path&) {}, {"--quality", "101"}, 2,
     "brenvik: quality '101' is not a whole number from 1 to 100"},
    {"quality_negative", [](const fs::path&) {}, {"--quality", "-5"}, 2,
     "brenvik: quality '-5' is not a whole number from 1 to 100"},
    {"quality_not_a_number", [](const fs::path&) {}, {"--quality=9x"}, 2,
     "brenvik: quality '9x' is not a whole number from 1 to 100"},
    {"quality_empty", [](const fs::path&) {}, {"--quality="}, 2,
     "brenvik: quality '' is not a whole number from 1 to 100"},
    {"quality_huge", [](const fs::path&) {}, {"--quality", "99999999999999999999"}, 2,
     "brenvik: quality '99999999999999999999' is not a whole number from 1 to 100"},
    {"jobs_zero", [](const fs::path&) {}, {"--jobs", "0"}, 2,
     "brenvik: jobs '0' is not a whole number from 1 to 1024"},
    {"jobs_not_a_number", [](const fs::path&) {}, {"-j", "many"}, 2,
     "brenvik: jobs 'many' is not a whole number from 1 to 1024"},
    {"jobs_missing_value", [](const fs::path&) {}, {"a.png", "--jobs"}, 2,
     "brenvik: option '--jobs' needs a value"},};

// ValuesIn takes the array's length from its type, so a new row runs without any count to update.
// The prefix CommandLine has to stay unique among the instantiations of FailureTest. Rows expect
// status 2 when the command line itself is refused, and 1 when it is accepted but an input fails:
// -q 90 reads 90 as a file name, and 0.0005 megapixels allow 500 pixels where the 30x30 picture
// has 900.
INSTANTIATE_TEST_SUITE_P(CommandLine, FailureTest, ::testing::ValuesIn(kCommandLineFailures));

// An empty command line is a usage error, hence status 2 and an empty standard output, so that a
// pipe reading the results receives no usage text.
TEST_F(ToolTest, WithoutArgumentsPrintsTheUsage) {
  const Result result = run({});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  // The newline belongs to the expected text: nothing may follow INPUT... on the first line.
  EXPECT_EQ(result.err.rfind("Usage: brenvik [OPTION]... INPUT...\n", 0), 0u) << result.err;
  // Someone who starts with no picture at hand has to find --sample here, without asking for the
  // full help.
  EXPECT_NE(result.err.find("--sample"), std::string::npos) << result.err;
  EXPECT_TRUE(tree(dir()).empty());
}

TEST_F(ToolTest, VersionNamesTheProjectVersionAndTheKernels) {
  const Result result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = lines_of(result.out);
  // ASSERT stops the test here on a wrong count, since the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u) << result.out;
  // The whole line is compared, with the number taken from BRENVIK_VERSION, so a new version needs
  // no edit here.
  EXPECT_EQ(lines[0], std::string("brenvik ") + BRENVIK_VERSION);
  EXPECT_EQ(lines[1].rfind("kernels: ", 0), 0u) << lines[1];
  // Something has to follow the label. Which kernels are named is left open, so the test does not
  // depend on a particular one.
  EXPECT_GT(lines[1].size(), std::string("kernels: ").size());
  EXPECT_TRUE(tree(dir()).empty());
}

// Pairs a good input with a missing one, so that a single run shows both what -q hides and what it
// must let through.
TEST_F(ToolTest, QuietShowsErrorsOnly) {
  const std::vector<Input> inputs = write_inputs(dir(), 1);
  const Result result = run({"-q", "-o", "out", inputs[0].name, "missing.png"});
  // One failed input is enough for status 1, even though the other picture succeeds.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Comparing the full list of lines, not searching in it, proves that the error is the only thing
  // said.
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot open 'missing.png': No such file or directory"});
  // The missing file does not hold back the good picture: its results are in out all the same.
  expect_results(dir() / "out", inputs[0]);

  // The long spelling with one good input, written to a folder of its own so that the results of
  // the first run are not in the way.
  const Result one = run({"--quiet", "-o", "alone", inputs[0].name});
  EXPECT_EQ(one.status, 0);
  // Joining both streams lets one check cover them, and a failure prints whatever was said.
  EXPECT_EQ(one.out + one.err, "") << "no log lines even for one picture";
}

}  // namespace
}  // namespace brenvik_tool_test
