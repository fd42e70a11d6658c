// What the tool prints, from several threads: whole lines only, the
// listing of the pictures on stdout in the order they were given
// (listing.h), and on a terminal one progress line that the other lines
// pass over.
#ifndef BRENVIK_TOOL_CONSOLE_H
#define BRENVIK_TOOL_CONSOLE_H

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "listing.h"

namespace brenvik_tool {

class Console {
 public:
  // `pictures` pictures will be reported, by index; `stdout_header` comes
  // before the first one listed. With `progress`, stderr shows "n/N done".
  // `quiet`: errors only. Made before any thread starts.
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

  // Picture `index`'s results are kept, and `lines` are its part of the
  // listing: called inside the step that keeps them (Listing::kept).
  void kept(size_t index, std::string lines) { listing_.kept(index, std::move(lines)); }

  // Picture `index` is finished: `log` lines and `errors` ("brenvik: " is
  // added) go to stderr at once, together; its lines, when it was kept, go
  // to stdout once every picture before it is finished too. A picture
  // refused before the run is reported as failed. When stdout turns out to
  // be closed (`| head`), the listing stops there with a note on stderr,
  // and the pictures go on.
  void finished(size_t index, bool failed, const std::vector<std::string>& log,
                const std::vector<std::string>& errors);

  // Ends the progress line (also done on destruction, whatever path a run
  // ends by).
  void close();

 private:
  void hide_progress();
  void show_progress();
  void line(const std::string& text);

  std::mutex mutex_;
  const bool progress_;
  const bool quiet_;
  const size_t pictures_;
  bool progress_shown_ = false;
  size_t done_ = 0;
  size_t failed_ = 0;
  Listing listing_;
};

}  // namespace brenvik_tool

#endif
