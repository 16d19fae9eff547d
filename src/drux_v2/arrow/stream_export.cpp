// Exporting a scan's schema, batches and stream through the Arrow C data
// and C stream interfaces; see stream_export.h.
#include "drux_v2/arrow/stream_export.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drux_v2/arrow/column_decode.h"
#include "drux_v2/arrow/filter_predicates.h"
#include "drux_v2/arrow/stream_failure.h"
#include "drux_v2/base/worker_pool.h"

namespace drux {
namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

// ---- Exporting schemas and arrays -------------------------------------------------------

void release_child_schema(ArrowSchema* schema) {
  delete static_cast<std::string*>(schema->private_data);
  schema->release = nullptr;
}

struct SchemaHolder {
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> pointers;
};

void release_schema(ArrowSchema* schema) {
  auto* holder = static_cast<SchemaHolder*>(schema->private_data);
  for (ArrowSchema* child : holder->pointers) {
    if (child->release) child->release(child);
  }
  delete holder;
  schema->release = nullptr;
}

struct ChildHolder {
  ArrowColumn column;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
};

void release_child_array(ArrowArray* array) {
  delete static_cast<ChildHolder*>(array->private_data);
  array->release = nullptr;
}

struct BatchHolder {
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  const void* buffers[1] = {nullptr};
};

void release_batch(ArrowArray* array) {
  auto* holder = static_cast<BatchHolder*>(array->private_data);
  for (ArrowArray* child : holder->pointers) {
    if (child->release) child->release(child);
  }
  delete holder;
  array->release = nullptr;
}

void export_child(ArrowColumn column, ArrowArray& out) {
  auto holder = std::make_unique<ChildHolder>();
  holder->column = std::move(column);
  const ArrowColumn& c = holder->column;
  const bool var_length = c.type != ColType::Int && c.type != ColType::Float && c.type != ColType::Bool;
  holder->buffers[0] = c.null_count > 0 ? c.validity.data() : nullptr;
  holder->buffers[1] = c.values.data();
  holder->buffers[2] = c.data.data();
  out = ArrowArray{};
  out.length = c.length;
  out.null_count = c.null_count;
  out.n_buffers = var_length ? 3 : 2;
  out.buffers = holder->buffers;
  out.release = release_child_array;
  out.private_data = holder.release();
}

// A batch of `columns`, each `rows` long.
void export_batch(std::vector<ArrowColumn> columns, std::int64_t rows, ArrowArray* out) {
  auto holder = std::make_unique<BatchHolder>();
  holder->children.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    export_child(std::move(columns[i]), holder->children[i]);
    holder->pointers.push_back(&holder->children[i]);
  }
  *out = ArrowArray{};
  out->length = rows;
  out->n_buffers = 1;
  out->buffers = holder->buffers;
  out->n_children = static_cast<std::int64_t>(columns.size());
  out->children = holder->pointers.data();
  out->release = release_batch;
  out->private_data = holder.release();
}

// One stream's state. The Arrow stream interface leaves serialising calls
// to the consumer, but a consumer that shares one stream between threads
// must not corrupt it: every callback holds `mutex`, so calls run one at a
// time and each hands out a whole batch. The callbacks never touch Python,
// so a caller blocked here holds nothing the holder needs.
struct StreamState {
  std::mutex mutex;
  std::shared_ptr<ScanSource> source;
  std::uint32_t next_chunk = 0;
  StreamFailure failure;
  std::unique_ptr<WorkerPool> pool;
};

// The next batch, or 0 with a released `out` at the end.
int next_batch(StreamState& state, ArrowArray* out) {
  const ScanSource& source = *state.source;
  const DruxMetadata& meta = source.reader.metadata();
  const std::size_t decoded_count = source.decoded.size();
  while (state.next_chunk < std::min(meta.chunk_count(), source.request.end_chunk)) {
    const std::uint32_t chunk = state.next_chunk++;
    if (!chunk_may_match(meta, chunk, source.request.filters)) {
      count_chunk(source, chunk, {});
      continue;
    }
    if (!state.pool) {
      const unsigned threads = std::min<std::size_t>(std::max(source.request.jobs, 1u), std::max<std::size_t>(decoded_count, 1));
      auto pool = WorkerPool::start(threads - 1);
      if (!pool) {
        source.note_failure(pool.error_value());
        state.failure.last_error = pool.error();
        return stream_errno(pool.error_kind());
      }
      state.pool = std::move(pool).value();
    }
    std::vector<std::optional<Result<ArrowColumn>>> slots(decoded_count);
    // Nothing may escape a task: on a pool thread it would end the process.
    const auto decode_slot = [&](std::size_t i) {
      try {
        slots[i].emplace(decode_arrow_column(source, chunk, source.decoded[i]));
      } catch (const std::bad_alloc&) {
        try {
          slots[i].emplace(memory_error("while decoding chunk " + str(chunk) + ", column '" +
                                        meta.columns[source.decoded[i]].name + "'"));
        } catch (const std::bad_alloc&) {
          slots[i].emplace(Error{{}, ErrorKind::Memory});  // no room even for the text
        }
      }
    };
    // The filter's columns first (every column when there is no filter);
    // the others only when some row matches.
    const std::vector<bool> in_filter = filter_slots(source);
    std::vector<std::size_t> first, rest;
    for (std::size_t i = 0; i < decoded_count; ++i) {
      (source.request.filters.empty() || in_filter[i] ? first : rest).push_back(i);
    }
    std::vector<ArrowColumn> decoded(decoded_count);
    std::vector<std::size_t> fetched;
    const auto decode_slots = [&](const std::vector<std::size_t>& which) -> int {
      const std::function<void(std::size_t)> task = [&](std::size_t k) { decode_slot(which[k]); };
      state.pool->run_batch(which.size(), task);
      for (std::size_t i : which) {
        auto& slot = slots[i];
        if (!slot) slot.emplace(state.pool->escaped().value_or(Error{"A column of chunk " + str(chunk) + " was not decoded", ErrorKind::Io}));
        if (!slot->ok()) {
          source.note_failure(slot->error_value());
          state.failure.last_error = slot->error();
          return stream_errno(slot->error_kind());
        }
        decoded[i] = std::move(*slot).value();
        fetched.push_back(source.decoded[i]);
      }
      return 0;
    };
    if (const int failed = decode_slots(first)) return failed;
    const std::optional<std::vector<std::uint32_t>> rows = matching_rows(source, chunk, decoded);
    if (rows && rows->empty()) {
      count_chunk(source, chunk, fetched);
      continue;
    }
    if (const int failed = decode_slots(rest)) return failed;
    count_chunk(source, chunk, fetched);
    const std::int64_t length = rows ? static_cast<std::int64_t>(rows->size()) : meta.chunk_rows[chunk];
    // Each output column owns its buffers: the decoded column is handed
    // over at its last use when unfiltered, and copied for any earlier one.
    const auto& wanted = source.request.columns;
    auto slot_of = [&](std::size_t c) {
      return static_cast<std::size_t>(std::find(source.decoded.begin(), source.decoded.end(), c) -
                                      source.decoded.begin());
    };
    std::vector<std::size_t> last_use(decoded_count, 0);
    for (std::size_t j = 0; j < wanted.size(); ++j) last_use[slot_of(wanted[j])] = j;
    std::vector<ArrowColumn> columns;
    columns.reserve(wanted.size());
    for (std::size_t j = 0; j < wanted.size(); ++j) {
      const std::size_t i = slot_of(wanted[j]);
      if (!rows && last_use[i] == j) {
        columns.push_back(std::move(decoded[i]));
      } else {
        columns.push_back(take_rows(decoded[i], rows ? &*rows : nullptr));
      }
    }
    export_batch(std::move(columns), length, out);
    return 0;
  }
  out->release = nullptr;
  return 0;
}

StreamState& state_of(ArrowArrayStream* stream) { return *static_cast<StreamState*>(stream->private_data); }

// Keeps a memory error (`what`, and the chunk when there is one) for
// get_last_error and the scan's failure, when there is memory left for its
// text; it is built here, where a second failure is caught too.
void note_memory_failure(StreamState& state, const char* what, std::optional<std::uint32_t> chunk = {}) noexcept {
  try {
    const Error error = memory_error(what + (chunk ? " of chunk " + str(*chunk) : std::string()));
    state.source->note_failure(error);
    state.failure.last_error = error.message;
  } catch (const std::bad_alloc&) {
    state.failure.last_error.clear();
  }
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamState& state = state_of(stream);
  std::lock_guard lock(state.mutex);
  try {
    export_scan_schema(*state.source, out);
    return 0;
  } catch (const std::bad_alloc&) {
    note_memory_failure(state, "while exporting the scan's schema");
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  StreamState& state = state_of(stream);
  std::lock_guard lock(state.mutex);
  if (state.failure.failed != 0) return state.failure.failed;
  try {
    state.failure.failed = next_batch(state, out);
  } catch (const std::bad_alloc&) {
    note_memory_failure(state, "while building the batch", state.next_chunk - 1);
    state.failure.failed = ENOMEM;
  }
  return state.failure.failed;
}

const char* stream_last_error(ArrowArrayStream* stream) {
  StreamState& state = state_of(stream);
  std::lock_guard lock(state.mutex);
  return state.failure.text();
}

void stream_release(ArrowArrayStream* stream) {
  delete static_cast<StreamState*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void export_scan_schema(const ScanSource& source, ArrowSchema* out) {
  const DruxMetadata& meta = source.reader.metadata();
  auto holder = std::make_unique<SchemaHolder>();
  const std::size_t n = source.request.columns.size();
  holder->children.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = source.request.columns[i];
    const KColumn& column = meta.columns[c];
    auto name = std::make_unique<std::string>(column.name);
    ArrowSchema& child = holder->children[i];
    child = ArrowSchema{};
    const bool typed = !source.request.typed.empty() && source.request.typed[c] != TextParse::None;
    child.format = typed ? text_parse_format(source.request.typed[c]) : arrow_format(column.col_type);
    child.name = name->c_str();
    child.flags = ARROW_FLAG_NULLABLE;
    child.release = release_child_schema;
    child.private_data = name.release();
    holder->pointers.push_back(&child);
  }
  *out = ArrowSchema{};
  out->format = "+s";
  out->name = "";
  out->n_children = static_cast<std::int64_t>(n);
  out->children = holder->pointers.data();
  out->release = release_schema;
  out->private_data = holder.release();
}

void export_scan_stream(std::shared_ptr<ScanSource> source, ArrowArrayStream* out) {
  auto state = std::make_unique<StreamState>();
  state->next_chunk = source->request.first_chunk;
  state->source = std::move(source);
  export_stream(std::move(state), stream_get_schema, stream_get_next, stream_last_error, stream_release, out);
}

}  // namespace drux
