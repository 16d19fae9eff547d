// ByteSource: where the CSV road's bytes come from, through one call,
// read(buffer, size). A source reads a file, a descriptor it was lent (a
// pipe, standard input) or a pull function (a Python file object), and may
// carry a filter that decodes what it reads: decompression and transcoding
// (csv_input.h installs them). It counts the bytes taken from the input and
// the bytes of text handed out, so progress can be told in the one and
// sizes in the other.
//
// The filter is reached through two function pointers set by whoever built
// it, so code that only reads plain files (compress_csv) links no codec.
// Deliberately not here: recognising the input (csv_input.h), lines and
// records (line_reader.h, csv_pieces.h), threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "drux_v2/base/result.h"
#include "drux_v2/base/unique_fd.h"
#include "python_bindings/csv/text_transcode.h"

namespace drux {

class ByteSource {
 public:
  // Fills up to `size` bytes of the buffer; returns how many, 0 only at the end.
  using Pull = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

  // A decoding stage between the input and read(); defined where it is built.
  struct Filter;
  struct FilterOps {
    Result<std::size_t> (*read)(Filter& filter, ByteSource& source, char* buffer, std::size_t size);
    void (*destroy)(Filter* filter);
  };

  ByteSource() = default;
  ByteSource(ByteSource&& other) noexcept { *this = std::move(other); }
  ByteSource& operator=(ByteSource&& other) noexcept;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  ~ByteSource() { drop_filter(); }

  // How a failure to open or read the input is told: the system error text
  // alone, as compress_csv reports it, or after "Cannot read NAME: ", as
  // every drux road names the file an error concerns.
  enum class Errors : bool { SystemText, Named };

  // A regular file opened for reading.
  static Result<ByteSource> open_file(const std::string& path, Errors errors = Errors::SystemText);
  // A descriptor the caller keeps open (and closes) until the source is dropped.
  static ByteSource borrow_fd(int fd, std::string name);
  static ByteSource from_pull(Pull pull, std::string name);

  // The next bytes of text: up to `size`, 0 only once the input has ended.
  // A filter's errors name the input; a plain read's error is told as the
  // source's Errors say.
  Result<std::size_t> read(char* buffer, std::size_t size);

  // The input's own bytes, for filters: what was put back first, then the
  // file, descriptor or pull function.
  Result<std::size_t> read_input(char* buffer, std::size_t size);
  // Reads until `size` bytes or the end of the input; returns how many.
  Result<std::size_t> read_input_fully(char* buffer, std::size_t size);
  // Bytes that read_input hands out again before any new input.
  void put_back(std::string bytes);

  void set_filter(Filter* filter, const FilterOps* ops);
  void set_errors(Errors errors) { errors_ = errors; }
  // Text handed out untranscoded, in a single-byte encoding that the
  // workers transcode: text_bytes() then counts it as the UTF-8 it becomes.
  void count_text_as(TextEncoding encoding) { counted_as_ = encoding; }

  // Whether reads may run ahead on a thread of their own: only a regular
  // file's. A pull function may need the thread that built the source (a
  // Python file object is read through its thread's interpreter lock), and
  // a read of a pipe may wait on its writer, holding up a conversion that
  // stops early until it returns.
  bool may_read_ahead() const;
  const std::string& name() const { return name_; }
  int fd() const { return fd_ >= 0 ? fd_ : owned_.get(); }
  std::uint64_t input_bytes() const { return input_bytes_; }  // taken from the input (put-back bytes once)
  std::uint64_t text_bytes() const { return text_bytes_; }    // handed out by read(), in UTF-8

 private:
  void drop_filter();
  Error failure(int errnum) const;

  UniqueFd owned_;
  int fd_ = -1;  // a borrowed descriptor
  Pull pull_;
  std::string name_;
  Errors errors_ = Errors::SystemText;
  TextEncoding counted_as_ = TextEncoding::Utf8;
  std::string put_back_;
  std::size_t put_back_used_ = 0;
  std::uint64_t input_bytes_ = 0;
  std::uint64_t text_bytes_ = 0;
  Filter* filter_ = nullptr;
  const FilterOps* filter_ops_ = nullptr;
};

}  // namespace drux
