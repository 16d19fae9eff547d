// Each Arrow column is planned once from the schema (its source layout and
// the DRUX column type it becomes), then every batch is cut at chunk
// boundaries and each column's slice is appended to its builder with one
// tight loop per source layout. Chunks are compressed column by column on
// one pool of up to `jobs` threads for the whole write, and appended in order.
#include "drux_v2/arrow/arrow_import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "drux_v2/write/column_block.h"
#include "drux_v2/write/file_session.h"
#include "drux_v2/base/utf8_check.h"
#include "drux_v2/base/worker_pool.h"

namespace drux {
namespace {

// Each Arrow layout is read differently, although several of them map to the same DRUX ColType.
enum class Source {
  Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
  Float32, Float64, Bool,
  Utf8, LargeUtf8, Utf8View,
  Binary, LargeBinary, BinaryView, FixedBinary,
};

// Built once per schema field by plan_column, then consulted for every cell of every batch.
struct ColumnPlan {
  std::string name;
  Source source = Source::Int64;
  ColType type = ColType::Int;
  std::int64_t fixed_width = 0;  // FixedBinary only
};

Error refusal(const std::string& column, const std::string& why) {
  return data_error("Column '" + column + "': " + why);
}

// Like refusal, but it also names the file row, counted across all batches.
Error cell_refusal(const ColumnPlan& plan, std::uint64_t row, const std::string& why) {
  return data_error("Column '" + plan.name + "', row " + std::to_string(row) + ": " + why);
}

// The layout and DRUX type of one schema field.
Result<ColumnPlan> plan_column(const ArrowSchema& field, bool lossy) {
  ColumnPlan plan;
  // A null name or format is treated as empty. An empty format matches nothing below and ends in
  // the final refusal.
  plan.name = field.name ? field.name : "";
  const std::string_view f = field.format ? field.format : "";
  // This is checked before the format, because a dictionary-encoded field's format string
  // describes its index type.
  if (field.dictionary != nullptr) {
    return refusal(plan.name, "dictionary-encoded columns are not supported; decode it to its value type first");
  }
  struct Simple {
    std::string_view format;
    Source source;
    ColType type;
  };
  // Exact format matches. For example, "i" reads 32-bit integers into an Int column, and "vu"
  // reads string views into a Str column.
  static constexpr Simple kSimple[] = {
      {"c", Source::Int8, ColType::Int},       {"s", Source::Int16, ColType::Int},
      {"i", Source::Int32, ColType::Int},      {"l", Source::Int64, ColType::Int},
      {"C", Source::UInt8, ColType::Int},      {"S", Source::UInt16, ColType::Int},
      {"I", Source::UInt32, ColType::Int},     {"L", Source::UInt64, ColType::Int},
      {"f", Source::Float32, ColType::Float},  {"g", Source::Float64, ColType::Float},
      {"b", Source::Bool, ColType::Bool},      {"u", Source::Utf8, ColType::Str},
      {"U", Source::LargeUtf8, ColType::Str},  {"vu", Source::Utf8View, ColType::Str},
      {"z", Source::Binary, ColType::Bytes},   {"Z", Source::LargeBinary, ColType::Bytes},
      {"vz", Source::BinaryView, ColType::Bytes},
  };
  for (const Simple& s : kSimple) {
    if (f == s.format) {
      plan.source = s.source;
      plan.type = s.type;
      return plan;
    }
  }
  if (f.starts_with("w:")) {
    plan.source = Source::FixedBinary;
    plan.type = ColType::Bytes;
    // For example, "w:16" gives width 16. A width with no digits parses as 0, which is accepted
    // and makes every cell empty.
    plan.fixed_width = std::atoll(std::string(f.substr(2)).c_str());
    if (plan.fixed_width < 0) return refusal(plan.name, "bad fixed-size binary width in format " + std::string(f));
    return plan;
  }
  // Dates, times, timestamps and durations are 32- or 64-bit integer counts of a unit.
  const bool temporal32 = f == "tdD" || f == "tts" || f == "ttm";
  // Prefix "ts" covers timestamps of any unit and zone, and "tD" covers durations.
  const bool temporal64 = f == "tdm" || f == "ttu" || f == "ttn" || f.starts_with("ts") || f.starts_with("tD");
  if (temporal32 || temporal64) {
    if (!lossy) {
      return refusal(plan.name, "dates, times, timestamps and durations are not DRUX column types "
                                "(lossy=True stores their integer count of the unit)");
    }
    // The stored values are the raw counts, read through the same paths as plain integers.
    plan.source = temporal32 ? Source::Int32 : Source::Int64;
    plan.type = ColType::Int;
    return plan;
  }
  return refusal(plan.name, "Arrow type '" + std::string(f) + "' has no DRUX column type (nested, decimal and "
                            "other types are not held by the format)");
}

// ---- Reading Arrow buffers ---------------------------------------------------------------

bool bit_at(const void* bitmap, std::int64_t i) {
  // Bit i lives in byte i >> 3, least significant bit first. For example, i = 10 reads byte 1, bit
  // 2.
  return (static_cast<const std::uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1;
}

template <class T>
T value_at(const ArrowArray& a, int buffer, std::int64_t i) {
  // Reading through memcpy works at any alignment. The array offset is applied here: an int32 with
  // offset 2 and i = 3 reads at byte 20.
  T v;
  std::memcpy(&v, static_cast<const char*>(a.buffers[buffer]) + (a.offset + i) * static_cast<std::int64_t>(sizeof(T)),
              sizeof(T));
  return v;
}

// The bytes of element i of a variable-width (offsets) or view layout; none
// when a view names a data buffer the array does not have.
std::optional<std::string_view> bytes_at(const ColumnPlan& plan, const ArrowArray& a, std::int64_t i) {
  switch (plan.source) {
    case Source::Utf8:
    case Source::Binary: {
      // The array offset applies to the offsets buffer. The data buffer is indexed by the offset
      // values alone.
      const auto start = value_at<std::int32_t>(a, 1, i);
      const auto end = value_at<std::int32_t>(a, 1, i + 1);
      // Decreasing offsets yield none, and the caller refuses the cell as malformed.
      if (end < start) return std::nullopt;
      return std::string_view{static_cast<const char*>(a.buffers[2]) + start, static_cast<std::size_t>(end - start)};
    }
    case Source::LargeUtf8:
    case Source::LargeBinary: {
      const auto start = value_at<std::int64_t>(a, 1, i);
      const auto end = value_at<std::int64_t>(a, 1, i + 1);
      if (end < start) return std::nullopt;
      return std::string_view{static_cast<const char*>(a.buffers[2]) + start, static_cast<std::size_t>(end - start)};
    }
    case Source::FixedBinary:
      // buffers[1] holds fixed_width bytes per element. For example, width 4, offset 1 and i = 2
      // start at byte 12.
      return std::string_view{static_cast<const char*>(a.buffers[1]) + (a.offset + i) * plan.fixed_width,
                              static_cast<std::size_t>(plan.fixed_width)};
    default: {  // views: 16 bytes each, inline up to 12 bytes, else prefix, buffer index, offset
      const char* view = static_cast<const char*>(a.buffers[1]) + (a.offset + i) * 16;
      std::int32_t length, buffer, offset;
      std::memcpy(&length, view, 4);
      if (length < 0) return std::nullopt;
      // Up to 12 bytes are stored inline, right after the 4-byte length.
      if (length <= 12) return std::string_view{view + 4, static_cast<std::size_t>(length)};
      // Longer values skip the 4-byte prefix at byte 4 and read the buffer index at byte 8 and the
      // offset at byte 12.
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      // Data buffers follow validity and views; the last buffer holds their sizes.
      if (buffer < 0 || offset < 0 || 2 + buffer >= a.n_buffers - 1) return std::nullopt;
      return std::string_view{static_cast<const char*>(a.buffers[2 + buffer]) + offset, static_cast<std::size_t>(length)};
    }
  }
}

// The buffers a layout needs, so a malformed array is refused before any read.
Status check_layout(const ColumnPlan& plan, const ArrowArray& a) {
  const bool view = plan.source == Source::Utf8View || plan.source == Source::BinaryView;
  const bool offsets = plan.type == ColType::Str || plan.type == ColType::Bytes;
  // Views and offset layouts need three buffers. Fixed-size binary, numbers and bools need two:
  // validity and values.
  const std::int64_t wanted = view ? 3 : (offsets && plan.source != Source::FixedBinary ? 3 : 2);
  if (a.length < 0 || a.offset < 0 || a.n_buffers < wanted || a.buffers == nullptr) {
    return refusal(plan.name, "malformed Arrow array (length, offset or buffers)");
  }
  // An empty array may have null buffers. Otherwise the values buffer is required, plus the data
  // buffer for offset layouts. A view's data buffers are checked per cell in bytes_at.
  if (a.length > 0 && (a.buffers[1] == nullptr || (offsets && !view && plan.source != Source::FixedBinary &&
                                                   a.buffers[2] == nullptr))) {
    return refusal(plan.name, "malformed Arrow array (a data buffer is missing)");
  }
  return {};
}

// ---- Building chunks ---------------------------------------------------------------------

using Builder = std::variant<std::monostate, StrColumnBuilder, ValueColumnBuilder, BytesColumnBuilder>;

// Per column it holds the chunk being filled, its value storage and its builder.
struct ChunkBuilder {
  ChunkBuilder(const std::vector<ColumnPlan>& plans) : plans(plans), chunks(plans.size()), values(plans.size()),
                                                       builders(plans.size()) {
    restart();
  }

  // Replaces each builder with a fresh one over the same chunk and value slots and zeroes the row
  // count. Run at construction and after every flushed chunk.
  void restart() {
    for (std::size_t c = 0; c < plans.size(); ++c) {
      switch (plans[c].type) {
        case ColType::Str: builders[c].emplace<StrColumnBuilder>(chunks[c]); break;
        case ColType::Bytes: builders[c].emplace<BytesColumnBuilder>(chunks[c]); break;
        // Int, Float and Bool all go to a ValueColumnBuilder told its type.
        default: builders[c].emplace<ValueColumnBuilder>(plans[c].type, chunks[c], values[c]); break;
      }
    }
    rows = 0;
  }

  void finish() {
    for (Builder& b : builders) {
      std::visit([](auto& builder) {
        // monostate never survives restart, but std::visit must still compile a branch for it.
        if constexpr (!std::is_same_v<std::decay_t<decltype(builder)>, std::monostate>) builder.finish();
      }, b);
    }
  }

  // Held by reference, so the plans must outlive the builder; in write_stream both live to the
  // end.
  const std::vector<ColumnPlan>& plans;
  std::vector<ColumnChunk> chunks;
  std::vector<std::vector<std::int64_t>> values;
  std::vector<Builder> builders;
  std::uint64_t rows = 0;
};

// 2^63 is exactly representable as a double, unlike int64's maximum 2^63 − 1.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Appends rows [start, start + count) of column `a` to its builder; `row`
// is the file row of `start`, for messages.
Status append_slice(const ColumnPlan& plan, const ArrowArray& a, std::int64_t start, std::int64_t count,
                    Builder& builder, std::uint64_t row, bool lossy) {
  // With null_count 0 the validity buffer is ignored, even if present.
  const void* validity = a.null_count == 0 ? nullptr : a.buffers[0];
  for (std::int64_t i = start; i < start + count; ++i, ++row) {
    // `i` already includes the batch's offset, and the child's own offset is added here.
    const bool is_null = validity != nullptr && !bit_at(validity, a.offset + i);
    // Without lossy, a null stops the whole write. With lossy, the cell goes to the builder's
    // add_null.
    if (is_null && !lossy) {
      return cell_refusal(plan, row, "null (integer, float, boolean, string and bytes columns keep no per-cell "
                                     "null; lossy=True stores it as 0, 0.0, false, \"\" or b\"\")");
    }
    // Which builder the variant holds was fixed by the plan's type in restart.
    if (auto* text = std::get_if<StrColumnBuilder>(&builder)) {
      if (is_null) {
        text->add_null();
        continue;
      }
      const auto s = bytes_at(plan, a, i);
      if (!s) return cell_refusal(plan, row, "malformed Arrow string array");
      // Every text cell is checked as UTF-8. Bytes cells are not.
      if (!is_valid_utf8(s->data(), s->size())) return cell_refusal(plan, row, "text is not valid UTF-8");
      text->add(*s);
      continue;
    }
    if (auto* bytes = std::get_if<BytesColumnBuilder>(&builder)) {
      if (is_null) {
        bytes->add_null();
        continue;
      }
      const auto b = bytes_at(plan, a, i);
      if (!b) return cell_refusal(plan, row, "malformed Arrow binary array");
      bytes->add(*b);
      continue;
    }
    // Only ValueColumnBuilder is left, since restart installs one of three alternatives.
    auto& values = std::get<ValueColumnBuilder>(builder);
    if (is_null) {
      values.add_null();
      continue;
    }
    switch (plan.source) {
      case Source::Int8: values.add_int(value_at<std::int8_t>(a, 1, i)); break;
      case Source::Int16: values.add_int(value_at<std::int16_t>(a, 1, i)); break;
      case Source::Int32: values.add_int(value_at<std::int32_t>(a, 1, i)); break;
      case Source::Int64: values.add_int(value_at<std::int64_t>(a, 1, i)); break;
      case Source::UInt8: values.add_int(value_at<std::uint8_t>(a, 1, i)); break;
      case Source::UInt16: values.add_int(value_at<std::uint16_t>(a, 1, i)); break;
      case Source::UInt32: values.add_int(value_at<std::uint32_t>(a, 1, i)); break;
      case Source::UInt64: {
        const auto v = value_at<std::uint64_t>(a, 1, i);
        // For example, 2^63 is refused, or stored as 2^63 − 1 when lossy.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          if (!lossy) {
            return cell_refusal(plan, row, std::to_string(v) + " does not fit a signed 64-bit integer "
                                                               "(lossy=True saturates it)");
          }
          values.add_int(std::numeric_limits<std::int64_t>::max());
        } else {
          values.add_int(static_cast<std::int64_t>(v));
        }
        break;
      }
      // Bools are bit-packed in the values buffer, so the array offset goes into the bit index.
      case Source::Bool: values.add_bool(bit_at(a.buffers[1], a.offset + i)); break;
      default: {  // floats
        // Widening a float to double is exact, so float32 values are checked with the same rule.
        const double v = plan.source == Source::Float32 ? value_at<float>(a, 1, i) : value_at<double>(a, 1, i);
        // The magnitude times 10000 must stay below 2^63 before scale_float is called, and scaling
        // then dividing by 10000 must give back exactly v.
        const bool exact = std::isfinite(v) && std::fabs(v) * 10000.0 < kTwoTo63 &&
                           static_cast<double>(scale_float(v)) / 10000.0 == v;
        if (!exact && !lossy) {
          char shown[64];
          // %.17g prints enough digits to tell any two doubles apart, so the message shows the
          // true value.
          std::snprintf(shown, sizeof shown, "%.17g", v);
          return cell_refusal(plan, row, std::string(shown) + " is not held exactly at four decimals "
                                                              "(lossy=True rounds it)");
        }
        values.add_float(v);
        break;
      }
    }
  }
  return {};
}

// Compresses each column chunk on the pool's threads and the caller's.
Status compress_columns(const std::vector<KColumn>& columns, std::uint64_t chunk_index, ChunkBuilder& built,
                        std::vector<EncodedColumn>& out, WorkerPool& pool, CompressionLevel level) {
  // One default output per column, which fills out[c] on success.
  out.assign(columns.size(), {});
  // char rather than vector<bool>, so tasks on different threads write separate bytes.
  std::vector<char> done(columns.size(), 0);  // stays 0 where memory ran out
  pool.run_batch(columns.size(), [&](std::size_t c) {
    // A bad_alloc is caught inside the task, so it leaves only done[c] at 0.
    try {
      encipher_if_asked(columns[c], chunk_index, built.chunks[c]);
      compress_column_chunk(built.chunks[c], out[c], level);
      done[c] = 1;
    } catch (const std::bad_alloc&) {
    }
  });
  for (char d : done) {
    if (d) continue;
    // A failure the pool reports as escaped takes precedence over the generic memory error.
    if (auto escaped = pool.escaped()) return *escaped;
    return memory_error("while compressing the column blocks of chunk " + std::to_string(chunk_index));
  }
  return {};
}

// Releases an Arrow struct when it goes out of scope, if its owner has not.
template <class T>
struct Released {
  // If the consumer has already released the struct, it has set release to null, so the destructor
  // does not release it again.
  T& value;
  ~Released() {
    if (value.release != nullptr) value.release(&value);
  }
};

std::string stream_error(ArrowArrayStream& stream, int code) {
  // get_last_error may be absent or return null. The errno code's strerror text is used then.
  const char* message = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
  return "the Arrow stream failed: " + std::string(message ? message : std::strerror(code));
}

Result<std::vector<ColumnPlan>> plan_columns(ArrowArrayStream& stream, bool lossy) {
  ArrowSchema schema{};
  if (const int code = stream.get_schema(&stream, &schema); code != 0) return data_error(stream_error(stream, code));
  // The schema is wrapped only after get_schema has filled it successfully.
  Released<ArrowSchema> release_schema{schema};
  // A table arrives as a struct whose children are its columns.
  if (std::string_view(schema.format ? schema.format : "") != "+s") {
    return data_error("The Arrow data is not a table (its schema is not a struct)");
  }
  std::vector<ColumnPlan> plans;
  for (std::int64_t c = 0; c < schema.n_children; ++c) {
    auto plan = plan_column(*schema.children[c], lossy);
    if (!plan) return plan.error_value();
    plans.push_back(std::move(plan).value());
  }
  return plans;
}

Result<std::string> write_stream(ArrowArrayStream& stream, const std::string& path, const ArrowImportOptions& options) {
  // A chunk's row count must fit in 32 bits.
  if (options.chunk_rows == 0 || options.chunk_rows > 0xFFFFFFFF) return usage_error("chunk_rows must be 1 to 4294967295");
  auto plans = plan_columns(stream, options.lossy);
  if (!plans) return plans.error_value();
  std::vector<KColumn> columns;
  for (const ColumnPlan& plan : plans.value()) {
    KColumn column = make_column(plan.name, plan.type);
    // Keys are looked up by column name. A matching column is stored encrypted.
    if (auto key = options.keys.find(plan.name); key != options.keys.end()) {
      column.encrypted = true;
      column.key = key->second;
    }
    columns.push_back(std::move(column));
  }
  // One pool for the whole write: the caller compresses beside its threads.
  const unsigned threads = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(columns.size())));
  auto pool = WorkerPool::start(threads - 1);
  if (!pool) return pool.error_value();
  auto output = FileSession::create(path, {options.on_chunk, "Write cancelled"});
  if (!output) return output.error_value();
  FileSession& session = output.value();
  // begin must run before any chunk is written.
  if (Status s = session.begin(columns, options.chunk_rows, options.level); !s) return s.error_value();

  ChunkBuilder chunk(plans.value());
  std::vector<EncodedColumn> encoded;
  std::uint64_t file_row = 0;
  // Finishes the builders, then compresses with the next chunk index, then writes, and only then
  // restarts, so the builders' slots are cleared after their chunk is on disk.
  auto flush = [&]() -> Status {
    chunk.finish();
    if (Status s = compress_columns(columns, session.writer().chunk_count(), chunk, encoded, *pool.value(),
                                    options.level);
        !s) {
      return s;
    }
    if (Status s = session.write_encoded_chunk(chunk.rows, encoded); !s) return s;
    chunk.restart();
    return session.report_chunk_from_memory();  // the input is memory, not a read
  };
  for (;;) {
    // Zero-initialised, so a batch the stream leaves unfilled reads as released.
    ArrowArray batch{};
    if (const int code = stream.get_next(&stream, &batch); code != 0) return data_error(stream_error(stream, code));
    // A struct whose release is null marks the end of the stream.
    if (batch.release == nullptr) break;  // the end of the stream
    Released<ArrowArray> release_batch{batch};
    if (batch.n_children != static_cast<std::int64_t>(plans->size()) || batch.length < 0 || batch.offset < 0) {
      return data_error("An Arrow batch does not match its schema");
    }
    for (std::size_t c = 0; c < plans->size(); ++c) {
      const ArrowArray& child = *batch.children[c];
      if (Status s = check_layout(plans.value()[c], child); !s) return s.error_value();
      // Slices are read from batch.offset onward, so each child must cover batch.offset +
      // batch.length.
      if (child.length < batch.offset + batch.length) return refusal(plans.value()[c].name, "Arrow column shorter than its batch");
    }
    // Batches are cut at chunk boundaries. For example, chunk_rows 1000 with 700 rows pending and
    // a batch of 500: 300 rows fill and flush the chunk, and 200 start the next.
    for (std::int64_t done = 0; done < batch.length;) {
      const std::int64_t take = std::min<std::int64_t>(batch.length - done,
                                                       static_cast<std::int64_t>(options.chunk_rows - chunk.rows));
      for (std::size_t c = 0; c < plans->size(); ++c) {
        if (Status s = append_slice(plans.value()[c], *batch.children[c], batch.offset + done, take,
                                    chunk.builders[c], file_row, options.lossy);
            !s) {
          return s.error_value();
        }
      }
      done += take;
      file_row += static_cast<std::uint64_t>(take);
      chunk.rows += static_cast<std::uint64_t>(take);
      if (chunk.rows == options.chunk_rows) {
        if (Status s = flush(); !s) return s.error_value();
      }
    }
  }
  // The last chunk may hold fewer than chunk_rows rows.
  if (chunk.rows > 0) {
    if (Status s = flush(); !s) return s.error_value();
  }
  // The file is committed only after every chunk has been written.
  return session.finish_and_commit();
}

}  // namespace

Result<std::string> write_arrow_stream(ArrowArrayStream& stream, const std::string& path,
                                       const ArrowImportOptions& options) {
  // The stream is released on every path out, including a thrown bad_alloc.
  Released<ArrowArrayStream> release_stream{stream};
  try {
    Result<std::string> written = write_stream(stream, path, options);
    // Memory errors get the path appended; other results pass through unchanged.
    if (written || written.error_kind() != ErrorKind::Memory) return written;
    return Error{written.error() + ", writing Arrow data to '" + path + "'", ErrorKind::Memory};
  } catch (const std::bad_alloc&) {
    return memory_error("while writing Arrow data to '" + path + "'");
  }
}

}  // namespace drux
