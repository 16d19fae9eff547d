// ReadAhead: a text source read on a thread of its own, one slab ahead of
// the record cutter that scans it, so that the kernel's copy out of the page
// cache (and a decompressor's work) runs beside the scan instead of before
// it.
//
// The idea that keeps the cutter from copying what was read ahead: each
// slab is read into a buffer of its own, with room left in front, and the
// cutter takes that buffer whole as its next piece. The piece's first bytes
// (its record cut across the last slab's end) are put in the front room;
// only the bytes a slab holds past its piece's end, or lacks before it, are
// copied. So the cutter asks for slabs the size it expects its pieces to be.
//
// One request is outstanding at a time: the thread reads the requested slab
// and waits until it is taken and the next is asked for. The destructor
// stops and joins the thread on every path. Deliberately not here: sources
// that are not regular files (a Python file object, read on its builder's
// thread; a pipe, whose read may wait on its writer: see
// ByteSource::may_read_ahead), what the bytes mean (record_cutter.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "drux_v2/base/result.h"
#include "python_bindings/csv/byte_source.h"
#include "python_bindings/csv/csv_pieces.h"

namespace drux {

// What one request read.
struct Slab {
  LineBytes bytes;                  // the text read, with the asked-for room in front
  bool end = false;                 // the source has no more after these bytes
  std::optional<Error> error;       // the read failed after these bytes
  std::uint64_t input_bytes = 0;    // the source's input taken once they were read
};

class ReadAhead {
 public:
  // Reads `source`, which is its own from here on. Errors: the thread could
  // not start (start_all's), and then `source` is left as it was.
  static Result<std::unique_ptr<ReadAhead>> start(ByteSource& source);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Asks for the next `size` bytes (fewer at the end of the source), in a
  // buffer with `front_room` bytes of room before them and as many after.
  // One request at a time: take() it before asking again.
  void request(std::size_t size, std::size_t front_room);
  // The requested slab, once read.
  Slab take();
  // A buffer the caller is done with, to read a later slab into.
  void recycle(LineBytes bytes);
  // The source, once the thread is not reading it.
  const ByteSource& source();

 private:
  ReadAhead() = default;
  void run(std::stop_token stop);
  Slab read_slab(std::size_t size, std::size_t front_room, LineBytes buffer);

  ByteSource source_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t size_ = 0;        // the request: bytes and front room
  std::size_t front_room_ = 0;
  bool requested_ = false;      // a request waits for the thread
  bool reading_ = false;        // the thread is reading one
  std::optional<Slab> ready_;   // read, not yet taken
  LineBytes spare_;             // a buffer to read the next slab into
  std::jthread thread_;         // last: stopped and joined before the rest goes
};

}  // namespace drux
