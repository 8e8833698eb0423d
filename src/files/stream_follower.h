// What the writer asks of a reader that follows its output stream while it
// is written: grep mode's emitter (files/stdout_mode.h). The writer tells it
// when bytes have arrived and when a line start is about to leave the
// window, and asks which bytes it will still read, so that the window
// copies, keeps and spools only those. The writer knows nothing else of the
// reader's state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

class StreamFollower {
 public:
  // After every chunk that append copies (the stream offset already counts
  // the whole append, the write position only this chunk).
  virtual void streamGrew() = 0;

  // The line that holds the write position begins at stream offset
  // `offset`, and its start is about to leave the window.
  virtual void lineStartLeaves(uint64_t offset) = 0;

  // The lowest stream offset the reader may still read: the bytes before it
  // need not be kept, spooled or read back.
  virtual uint64_t rereadFrom() const = 0;

  // Of `count` bytes about to be appended at stream offset `at`, how many
  // from the first on the reader will read before the window moves (0 when
  // none, `count` when all).
  virtual size_t keptHead(uint64_t at, const uint8_t* bytes, size_t count) const = 0;

 protected:
  ~StreamFollower() = default;
};

}  // namespace kv
