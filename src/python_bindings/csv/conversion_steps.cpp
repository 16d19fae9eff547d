// The header pass reads one line through a 1 MiB buffer; a longer header
// grows it. The other steps are single system calls.
#include "python_bindings/csv/conversion_steps.h"

#include <cerrno>
#include <utility>

#include "drux_v2/format/container.h"
#include "drux_v2/format/kval.h"
#include "drux_v2/base/system_error.h"
#include "python_bindings/csv/csv_rows.h"
#include "python_bindings/csv/line_reader.h"

namespace drux {
namespace {

// The first-line reader starts with this 1 MiB buffer.
constexpr std::size_t kHeaderBufferSize = 1048576;

}  // namespace

Result<struct stat> stat_input(const std::string& csv_path) {
  struct stat info;
  // stat follows links, so a link to a regular file passes. The first failure is reported as a
  // missing file.
  if (::stat(csv_path.c_str(), &info) != 0) return io_error("CSV file does not exist: " + csv_path);
  if (::stat(csv_path.c_str(), &info) != 0) {
    return io_error("Failed to read CSV metadata: " + system_error_text(errno));
  }
  // A directory fails its first read with the system's own error.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return io_error("CSV file is not a regular file: " + csv_path);
  }
  return info;
}

Result<std::vector<std::string>> read_column_names(const std::string& csv_path) {
  auto reader = LineReader::open(csv_path, kHeaderBufferSize);
  if (!reader) return reader.error_value();
  std::string_view line;
  // A file with no bytes yields End and becomes a data error. A read failure is reported as an I/O
  // error with the reader's own text.
  switch (reader->next_line(line)) {
    case LineStatus::End:
      return data_error("CSV file is empty");
    case LineStatus::Failed:
      return io_error(reader->error());
    case LineStatus::Line:
      break;
  }
  std::vector<std::string> names;
  // The field limit is set one past kMaxColumns, and names never holds more than kMaxColumns. A
  // count above kMaxColumns means the header had too many fields.
  const std::size_t fields = for_each_field(line, kMaxColumns + 1, [&names](std::string_view name) {
    if (names.size() < kMaxColumns) names.emplace_back(name);
  });
  if (fields > kMaxColumns) return too_many_columns_error(csv_path);
  return names;
}

Error too_many_columns_error(const std::string& csv_path) {
  return io_error("Too many columns in " + csv_path + ": the header has more than " + std::to_string(kMaxColumns) +
                  " fields (a DRUX v2 file holds at most " + std::to_string(kMaxColumns) + ")");
}

// Same device and inode catches links and other spellings of the path.
Status refuse_input_as_output(const struct stat& csv_info, const std::string& drux_path) {
  struct stat out;
  // Only an output that already exists can be the input. A failed stat means there is nothing to
  // compare.
  if (::stat(drux_path.c_str(), &out) != 0) return {};  // nothing there yet to clobber
  if (out.st_dev == csv_info.st_dev && out.st_ino == csv_info.st_ino) {
    return io_error("Output file is the input CSV file: " + drux_path);
  }
  return {};
}


Result<StreamingDruxWriter> begin_writer(std::vector<KColumn> columns, const std::string& drux_path,
                                         CompressionLevel level, std::uint64_t chunk_rows) {
  // A default ReaderLimits makes the writer refuse anything a default reader would refuse.
  auto writer = StreamingDruxWriter::begin(std::move(columns), chunk_rows, drux_path, level, ReaderLimits{});
  if (!writer) return writer_failure_as_io(writer.error_value());
  return writer;
}

Result<StreamingDruxWriter> begin_string_writer(const std::vector<std::string>& names, const std::string& drux_path) {
  std::vector<KColumn> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) columns.push_back(make_column(name, ColType::Str));
  return begin_writer(std::move(columns), drux_path);
}

Result<std::uint64_t> output_size(const std::string& drux_path) {
  struct stat info;
  if (::stat(drux_path.c_str(), &info) != 0) return io_error("Output file was not created at: " + drux_path);
  if (::stat(drux_path.c_str(), &info) != 0) return io_error(system_error_text(errno));
  // A zero-size output counts as a failure, even though the file exists.
  if (info.st_size == 0) return io_error("Output file is empty");
  return static_cast<std::uint64_t>(info.st_size);
}

double percent_saved(std::uint64_t csv_size, std::uint64_t drux_size) {
  // This guard also avoids a division by zero. For example, a csv_size of 1000 and a drux_size of
  // 250 give 750 / 1000 × 100 = 75.0.
  if (csv_size == 0 || drux_size >= csv_size) return 0.0;
  return static_cast<double>(csv_size - drux_size) / static_cast<double>(csv_size) * 100.0;
}

}  // namespace drux
