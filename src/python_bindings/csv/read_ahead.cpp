// The thread waits for a request, reads it with the lock released, and
// hands the slab over; everything it shares with the cutter is behind one
// mutex. Only the thread reads the source, and source() waits until it is
// not reading.
#include "python_bindings/csv/read_ahead.h"

#include <new>
#include <utility>

#include "drux_v2/base/worker_pool.h"

namespace drux {

Result<std::unique_ptr<ReadAhead>> ReadAhead::start(ByteSource& source) {
  std::unique_ptr<ReadAhead> ahead(new ReadAhead());
  ahead->source_ = std::move(source);
  ReadAhead* const self = ahead.get();
  Status started = start_all(
      1, [self](unsigned) { self->thread_ = std::jthread([self](std::stop_token stop) { self->run(stop); }); },
      [] {});
  if (!started) {
    source = std::move(ahead->source_);
    return started.error_value();
  }
  return ahead;
}

ReadAhead::~ReadAhead() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // wakes the wait below; a read under way finishes first
  thread_.join();
}

void ReadAhead::request(std::size_t size, std::size_t front_room) {
  {
    std::lock_guard lock(mutex_);
    size_ = size;
    front_room_ = front_room;
    requested_ = true;
  }
  changed_.notify_all();
}

Slab ReadAhead::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_.has_value() || (!requested_ && !reading_); });
  if (!ready_) {
    Slab none;
    none.error = Error{"read ahead: a slab was taken that was never asked for", ErrorKind::Io};
    return none;
  }
  Slab slab = std::move(*ready_);
  ready_.reset();
  return slab;
}

void ReadAhead::recycle(LineBytes bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.capacity() > spare_.capacity()) spare_ = std::move(bytes);
}

const ByteSource& ReadAhead::source() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !requested_ && !reading_; });
  return source_;
}

void ReadAhead::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [this] { return requested_; }) || stop.stop_requested()) return;
    requested_ = false;
    reading_ = true;
    const std::size_t size = size_;
    const std::size_t front_room = front_room_;
    LineBytes buffer = std::move(spare_);
    lock.unlock();
    Slab slab = read_slab(size, front_room, std::move(buffer));
    lock.lock();
    reading_ = false;
    ready_ = std::move(slab);
    changed_.notify_all();
  }
}

// Reads until `size` bytes, the end or a failure. Nothing escapes the
// thread: a failed allocation is the slab's error.
Slab ReadAhead::read_slab(std::size_t size, std::size_t front_room, LineBytes buffer) {
  Slab slab;
  try {
    // As much room again after the bytes: a piece that runs past its slab
    // takes the rest from the next one without moving this one.
    buffer.clear_with_room(front_room, size + front_room);
    slab.bytes = std::move(buffer);
    while (slab.bytes.size() < size) {
      Result<std::size_t> got = source_.read(slab.bytes.data() + slab.bytes.size(), size - slab.bytes.size());
      if (!got) {
        slab.error = got.error_value();
        break;
      }
      if (got.value() == 0) {
        slab.end = true;
        break;
      }
      slab.bytes.commit(got.value());
    }
  } catch (const std::bad_alloc&) {
    slab.error = memory_error("while reading " + source_.name() + " ahead");
  }
  slab.input_bytes = source_.input_bytes();
  return slab;
}

}  // namespace drux
