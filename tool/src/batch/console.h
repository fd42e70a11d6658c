// What the tool prints, from several threads: whole lines only, a picture's
// summaries on stdout in the order the pictures were given, and on a
// terminal one progress line that the other lines pass over.
#ifndef BRENVIK_TOOL_CONSOLE_H
#define BRENVIK_TOOL_CONSOLE_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace brenvik_tool {

class Console {
 public:
  // `pictures` pictures will be reported, by index; `stdout_header` comes
  // before the first summary. With `progress`, stderr shows "n/N done".
  // `quiet`: errors only.
  Console(size_t pictures, bool progress, std::string stdout_header, bool quiet = false);
  ~Console() { close(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Shows the progress line, at 0 done.
  void start();

  // One line on stderr, "brenvik: " + `text`: an error, shown even when
  // quiet, or a note, which is not.
  void error(const std::string& text);
  void note(const std::string& text);

  // Picture `index` is finished: `log` lines and `errors` ("brenvik: " is
  // added) go to stderr at once, together; `summary` goes to stdout once
  // every picture before it is finished too. A picture refused before the
  // run is reported with failed set and no summary. When stdout turns out
  // to be closed (`| head`), the summaries stop there with a note on
  // stderr, and the pictures go on.
  void finished(size_t index, bool failed, const std::vector<std::string>& log,
                const std::vector<std::string>& errors, std::string summary);

  // Ends the progress line (also done on destruction, whatever path a run
  // ends by).
  void close();

 private:
  void hide_progress();
  void show_progress();
  void line(const std::string& text);

  std::mutex mutex_;
  const bool progress_;
  const std::string stdout_header_;
  const bool quiet_;
  bool header_written_ = false;
  bool progress_shown_ = false;
  bool stdout_closed_ = false;
  size_t done_ = 0;
  size_t failed_ = 0;
  size_t next_summary_ = 0;
  std::vector<bool> finished_;
  std::vector<std::string> summaries_;
};

}  // namespace brenvik_tool

#endif
