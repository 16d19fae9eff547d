// CSV input recognised and decoded from arbitrary bytes (every compressed
// format, zip directories included, and every transcoder): text or an
// error, never a crash, a hang or unbounded memory.
// Deliberately not here: cutting the text into records (the conversion's).
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_input.h"
#include "python_bindings/csv/csv_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drux::fuzz::FuzzInput in(data, size);
  const auto encoding = static_cast<drux::TextEncoding>(in.take_u8() % 4);
  const std::size_t step = 1 + in.take_u8() * 257u;
  // A file descriptor of its own, so a zip archive's directory can be read.
  const int fd = ::memfd_create("input", 0);
  if (fd < 0) return 0;
  if (::write(fd, in.rest.data(), in.rest.size()) == static_cast<ssize_t>(in.rest.size())) {
    ::lseek(fd, 0, SEEK_SET);
    drux::ByteSource source = drux::ByteSource::borrow_fd(fd, "fuzz");
    if (drux::recognise_input(source, encoding).ok()) {
      std::string buffer(step, '\0');
      std::size_t total = 0;
      for (;;) {
        auto got = source.read(buffer.data(), step);
        if (!got.ok() || got.value() == 0) break;
        if (got.value() > step) __builtin_trap();
        total += got.value();
        if (total > drux::fuzz::kMaxOutput) break;  // a bomb: bounded, not refused
      }
    }
  }
  ::close(fd);
  return 0;
}
