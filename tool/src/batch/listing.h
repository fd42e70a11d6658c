// The listing on standard output: each picture's lines once all of its
// results are kept, in the order the pictures were given, also when a
// signal ends the run (the handler writes what is kept and not yet listed).
#ifndef BRENVIK_TOOL_LISTING_H
#define BRENVIK_TOOL_LISTING_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace brenvik_tool {

class Listing {
 public:
  // `pictures` pictures, by index; `header` comes before the first one's
  // lines. Unless `shown`, nothing is written. One listing at a time: it
  // registers itself with the signal handler (before any thread starts).
  Listing(size_t pictures, std::string header, bool shown);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Picture `index`'s results are kept: called inside the Uninterrupted
  // step that keeps them (interruption.h), so that a signal finds either
  // no result of it, or all of them and its lines.
  void kept(size_t index, std::string lines);

  // Picture `index` is not listed (it failed, or its result went to
  // standard output).
  void passed(size_t index);

  // Writes the lines of the pictures finished in order, up to the first one
  // still running. From one thread at a time. Returns false, with errno
  // set, when standard output turns out to be closed (`| head`): from then
  // on the listing is not written.
  bool write_ready();

 private:
  struct Entry;
  void write_on_signal();

  const size_t pictures_;
  const std::string header_;
  const bool shown_;
  std::unique_ptr<Entry[]> entries_;
  std::atomic<size_t> next_{0};  // the first picture not yet written or passed
  std::atomic<bool> header_written_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> writing_{0};  // write_ready() under way
};

}  // namespace brenvik_tool

#endif
