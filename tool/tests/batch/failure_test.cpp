// Runs that fail: inputs that cannot be read, folders that cannot take the
// results, inputs refused together, writes that fail part way. Each gets
// one message, and nothing is left half-written.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

// Runs that fail with one message and change nothing.
const Failure kFailures[] = {
    {"missing_file", [](const fs::path&) {}, {"missing.png"}, 1,
     "brenvik: cannot open 'missing.png': No such file or directory"},
    {"not_png",
     [](const fs::path& d) { std::ofstream(d / "notes.png") << "these are notes\n"; },
     {"notes.png"}, 1, "brenvik: 'notes.png' is not a PNG file"},
    {"empty_file", [](const fs::path& d) { std::ofstream(d / "empty.png").flush(); },
     {"empty.png"}, 1, "brenvik: 'empty.png' is empty"},
    {"folder_as_input", [](const fs::path& d) { fs::create_directory(d / "pictures"); },
     {"pictures"}, 1, "brenvik: cannot read 'pictures'"},
    {"truncated_png",
     [](const fs::path& d) {
       valid_png(d / "cut.png");
       // A PNG's closing IEND chunk takes 12 bytes, so losing 30 also takes 18 bytes from what
       // stands before it.
       cut_to(d / "cut.png", fs::file_size(d / "cut.png") - 30);
     },
     {"cut.png"}, 1, "brenvik: cannot decode 'cut.png'"},
    {"corrupt_png",
     [](const fs::path& d) {
       valid_png(d / "bad.png");
       std::fstream f(d / "bad.png", std::ios::in | std::ios::out | std::ios::binary);
       // The 8-byte signature and the 25-byte IHDR chunk end at offset 33, so offset 60 leaves the
       // header intact. Opened for reading and writing, the file keeps its length and has one byte
       // replaced.
       f.seekp(60);
       f.put('\x5a');  // inside the image data: its CRC no longer matches
     },
     {"bad.png"}, 1, "brenvik: cannot decode 'bad.png'"},
    {"huge_side",
     [](const fs::path& d) { write_first_row_only((d / "wide.png").string(), 100000, 10); },
     {"wide.png"}, 1,
     "brenvik: cannot decode 'wide.png': picture is wider or taller than 65535 pixels"},
    {"huge_area",
     [](const fs::path& d) { write_first_row_only((d / "big.png").string(), 16000, 16000); },
     {"big.png"}, 1,
     "brenvik: cannot decode 'big.png': picture of 16000x16000 pixels (256 MP) is too large: at "
     "most 200 MP (--max-megapixels)"},
    {"out_is_a_file",
     [](const fs::path& d) { std::ofstream(d / "taken") << "keep me\n"; },
     {"--sample", "--out", "taken"}, 1, "brenvik: cannot write to 'taken': it is not a folder"},
    {"out_below_a_file",
     [](const fs::path& d) { std::ofstream(d / "taken") << "keep me\n"; },
     {"--sample", "--out", "taken/results"}, 1, "brenvik: cannot create folder 'taken/results'"},
    // Inputs that cannot be converted together: refused before anything is
    // written, the output folder included.
    {"same_input_twice", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "sepia", "a.png", "./a.png"}, 2,
     "brenvik: 'a.png' and './a.png' are the same file; nothing was written"},
    {"same_file_by_another_name",
     [](const fs::path& d) {
       valid_png(d / "a.png");
       // Both names are ordinary entries for one file, so comparing the paths as text cannot find
       // this clash.
       fs::create_hard_link(d / "a.png", d / "b.png");
     },
     {"a.png", "b.png"}, 2, "brenvik: 'a.png' and 'b.png' are the same file; nothing was written"},
    {"same_result_name",
     [](const fs::path& d) {
       fs::create_directory(d / "a");
       fs::create_directory(d / "b");
       // ok.png clashes with nothing, but its results must not appear either: two clashing inputs
       // refuse the whole run.
       valid_png(d / "ok.png");
       valid_png(d / "a" / "photo.png");
       valid_png(d / "b" / "photo.png");
     },
     {"ok.png", "a/photo.png", "b/photo.png"}, 2,
     "brenvik: 'a/photo.png' and 'b/photo.png' would both write 'brenvik-out/photo-grises.png'; "
     "nothing was written"},
    {"result_replaces_an_input",
     [](const fs::path& d) {
       valid_png(d / "a.png");
       fs::create_directory(d / "out");
       valid_png(d / "out" / "a-sepia.png");
     },
     {"-o", "out", "a.png", "out/a-sepia.png"}, 2,
     "brenvik: writing 'out/a-sepia.png' would replace the input 'out/a-sepia.png'; nothing was "
     "written"},
    {"result_replaces_an_input_through_a_link",
     [](const fs::path& d) {
       valid_png(d / "a.png");
       fs::create_directory(d / "out");
       // The target of a link is resolved from the link's own folder, so '../a.png' inside out/ is
       // the input.
       fs::create_symlink("../a.png", d / "out" / "a-marco.png");
     },
     {"-m", "marco", "-o", "out", "a.png"}, 2,
     "brenvik: writing 'out/a-marco.png' would replace the input 'a.png'; nothing was written"},
    // A result that cannot take the place of what is under its name fails
    // its picture before any of its results is kept.
    {"result_name_is_a_folder",
     [](const fs::path& d) {
       valid_png(d / "a.png");
       // Without -m the run makes the grises, sepia and marco results, and only sepia is blocked
       // here. The unchanged tree shows that the other two were not kept.
       fs::create_directories(d / "out" / "a-sepia.png");
     },
     {"-o", "out", "a.png"}, 1, "brenvik: cannot write 'out/a-sepia.png': Is a directory"},
    // One message for the folder, not one per picture.
    {"out_is_a_file_for_several",
     [](const fs::path& d) {
       for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) valid_png(d / name);
       std::ofstream(d / "taken") << "keep me\n";
     },
     {"--out", "taken", "a.png", "b.png", "c.png", "d.png", "e.png"}, 1,
     "brenvik: cannot write to 'taken': it is not a folder"},};

// The tree is recorded after prepare() and compared after the run, so the case's own files do not
// count, while a folder or temporary file left behind fails it.
TEST_P(FailureTest, OneMessageNothingWritten) {
  const Failure& c = GetParam();
  c.prepare(dir());
  const auto before = tree(dir());
  const Result result = run(c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  // rfind() with position 0 matches only at the start of the line, so message_start may be a
  // prefix: the 'cut.png' case leaves open what the decoder gives as its reason.
  EXPECT_EQ(lines[0].rfind(c.message_start, 0), 0u) << lines[0];
  EXPECT_EQ(tree(dir()), before);
}

// Without a name generator the tests are numbered in table order: /0 is missing_file, and a case
// inserted in the table renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Runs, FailureTest, ::testing::ValuesIn(kFailures));

// A write that fails part way (here: beyond a file size limit, as on a full
// disk) leaves no result at all, not even those already complete.
TEST_F(ToolTest, FailedWriteLeavesNoResult) {
  // The limit holds for each file by itself, not for the run. 100 bytes stops a result near its
  // start, 12000 much later, when other results may be complete. At least one result of the sample
  // has to be larger than 12000 bytes, or the second round would succeed.
  for (const rlim_t limit : {rlim_t{100}, rlim_t{12000}}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const Result result = run({"--sample"}, limit);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> messages;
    for (const auto& line : lines_of(result.err)) {
      if (line.rfind("brenvik: ", 0) == 0) messages.push_back(line);
    }
    ASSERT_EQ(messages.size(), 1u) << result.err;
    // The text stops at 'sample', so whichever result reaches the limit first satisfies it.
    EXPECT_NE(messages[0].find("cannot write 'brenvik-out/sample"), std::string::npos)
        << messages[0];
    // This is the text of EFBIG. Exceeding the limit also raises SIGXFSZ, whose default action
    // ends the process, so the message and status 1 can only appear if that signal does not kill
    // the tool.
    EXPECT_NE(messages[0].find("File too large"), std::string::npos) << messages[0];
    EXPECT_FALSE(fs::exists(dir() / "brenvik-out")) << "the folder it made goes too";
  }
}

TEST_F(ToolTest, ReadOnlyFolderIsRefusedBeforeConverting) {
  fs::create_directory(dir() / "locked");
  fs::permissions(dir() / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  // Permission bits do not hold root back, so under root the tool has to run as the user nobody,
  // which the last argument of run() asks for. That user must be able to reach dir() and start the
  // tool; the --help run tries this, and the test is skipped where it fails.
  if (geteuid() == 0) {
    fs::permissions(work_, fs::perms::all);
    fs::permissions(dir(), fs::perms::all);
    if (run({"--help"}, RLIM_INFINITY, true).status != 0) {
      GTEST_SKIP() << "user nobody cannot run " << BRENVIK_TOOL;
    }
  }
  const Result result = run({"--sample", "--out", "locked"}, RLIM_INFINITY, true);
  // Done before the checks, so that a failing one does not leave a folder its owner cannot write
  // to.
  fs::permissions(dir() / "locked", fs::perms::owner_all);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot write 'locked/sample.png': Permission denied"});
  EXPECT_TRUE(tree(dir() / "locked").empty());
}

// The first run has to create c inside the existing a/b; the second writes over the old file in
// a/b. Between them they use the long options with '=' and the short ones.
TEST_F(ToolTest, OutFolderIsCreatedAndResultsAreReplaced) {
  valid_png(dir() / "photo.png");
  fs::create_directories(dir() / "a" / "b");
  std::ofstream(dir() / "a" / "b" / "photo-sepia.png") << "an old result\n";
  const Result result = run({"--out=a/b/c/", "--method=sepia", "photo.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  Picture out;
  EXPECT_TRUE(read_rgba_png((dir() / "a/b/c/photo-sepia.png").string(), &out));

  const Result again = run({"-o", "a/b", "-m", "sepia", "photo.png"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The old file was plain text, so being readable as a PNG proves that it was replaced.
  EXPECT_TRUE(read_rgba_png((dir() / "a/b/photo-sepia.png").string(), &out));
  EXPECT_EQ(tree(dir() / "a" / "b").size(), 3u) << "c, c/photo-sepia.png, photo-sepia.png";
  // mkstemp() creates files with mode 0600, and StagedFile::open() widens that to 0666 less the
  // umask. With a umask of 022 the result is 0644; the check needs a umask that leaves others the
  // read bit.
  EXPECT_EQ(fs::status(dir() / "a/b/photo-sepia.png").permissions() & fs::perms::others_read,
            fs::perms::others_read)
      << "results get the usual permissions, not those of a temporary file";
}

TEST_F(ToolTest, BadInputsGetOneMessageEachAndTheOthersAreConverted) {
  const std::vector<Input> inputs = write_inputs(dir(), 2);
  std::ofstream(dir() / "notes.png") << "these are notes\n";
  valid_png(dir() / "cut.png");
  cut_to(dir() / "cut.png", fs::file_size(dir() / "cut.png") - 30);
  const Result result =
      run({"-o", "out", inputs[0].name, "notes.png", "cut.png", "missing.png", inputs[1].name});
  EXPECT_EQ(result.status, 1);

  std::vector<std::string> messages = lines_of(result.err);
  // Sorting makes the order of arrival irrelevant: a quote sorts before 'c', and 'cannot decode'
  // before 'cannot open', which fixes the three indexes below.
  std::sort(messages.begin(), messages.end());
  ASSERT_EQ(messages.size(), 3u) << result.err;
  EXPECT_EQ(messages[0].rfind("brenvik: 'notes.png' is not a PNG file, a JPEG file", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1].rfind("brenvik: cannot decode 'cut.png'", 0), 0u) << messages[1];
  EXPECT_EQ(messages[2], "brenvik: cannot open 'missing.png': No such file or directory");

  EXPECT_EQ(file_names(dir() / "out"),
            (std::vector<std::string>{"p0-grises.png", "p0-marco.png", "p0-sepia.png",
                                      "p1-grises.png", "p1-marco.png", "p1-sepia.png"}));
  for (const Input& input : inputs) expect_results(dir() / "out", input);
  const std::vector<std::string> out = lines_of(result.out);
  // A heading and one line for each converted picture, in the order of the arguments; failed
  // inputs get no line here.
  ASSERT_EQ(out.size(), 3u) << result.out;
  EXPECT_EQ(out[1].rfind("  p0.png ", 0), 0u) << out[1];
  EXPECT_EQ(out[2].rfind("  p1.png ", 0), 0u) << out[2];
}

// A picture whose results cannot be written leaves no folder its pattern
// made, and none of the results.
TEST_F(ToolTest, FailedPictureLeavesNoFolderItMade) {
  // Size and limit belong together: each picture needs a result larger than 2000 bytes to fail, so
  // smaller pictures could break this test.
  const std::vector<Input> inputs = write_inputs(dir(), 2, 200, 150);
  fs::create_directory(dir() / "kept");
  const auto before = tree(dir());
  const Result result = run({"-o", "made/deeper/%s-%m.png", "p0.png", "p1.png"}, 2000);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(tree(dir()), before) << result.err;
  // Only 'new' is made by this run. The recorded tree contains 'kept' without it, so removing too
  // little and removing too much both fail.
  const Result into_kept = run({"-o", "kept/new/%s-%m.png", "p0.png"}, 2000);
  EXPECT_EQ(into_kept.status, 1);
  EXPECT_EQ(tree(dir()), before) << "a folder that was there stays: " << into_kept.err;
}

}  // namespace
}  // namespace brenvik_tool_test
