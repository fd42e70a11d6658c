// A run's open files: a result's file is closed once it is complete, so a
// run holds about one descriptor a thread writing, however many pictures
// are in flight and however long their results wait to be committed
// together.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

TEST_F(ToolTest, ManyPicturesInFlightKeepFewFilesOpen) {
  // 24 pictures at once, each with three results: 72 staged files that
  // wait for their picture, under a limit of 40 descriptors.
  const std::vector<Input> inputs = write_inputs(dir(), 24, 16, 16);
  std::vector<std::string> args = {BRENVIK_TOOL, "-q", "--jobs", "24", "--method", "all",
                                   "--out", (dir() / "out").string()};
  for (const Input& input : inputs) args.push_back(in_dir(input.name));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{40, 40};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const Input& input : inputs) expect_results(dir() / "out", input);
}

}  // namespace
}  // namespace brenvik_tool_test
