// Exporting a scan's schema, batches and stream through the Arrow C data
// and C stream interfaces; see stream_export.h.
#include "drux_v2/arrow/stream_export.h"

#include <algorithm>
#include <cerrno>
#include <deque>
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

// A chunk's output columns, filtered, waiting for get_next.
struct ReadyBatch {
  std::uint32_t chunk = 0;
  std::vector<ArrowColumn> columns;
  std::int64_t rows = 0;
};

// One stream's state. The Arrow stream interface leaves serialising calls
// to the consumer, but a consumer that shares one stream between threads
// must not corrupt it: every callback holds `mutex`, so calls run one at a
// time and each hands out a whole batch. The callbacks never touch Python,
// so a caller blocked here holds nothing the holder needs.
struct StreamState {
  std::mutex mutex;
  std::shared_ptr<ScanSource> source;
  std::uint32_t next_chunk = 0;     // the first chunk no round has taken
  std::uint32_t chunk_in_hand = 0;  // for a memory error's message
  std::uint64_t rows_made = 0;      // rows of the batches decoded so far
  StreamFailure failure;
  std::unique_ptr<WorkerPool> pool;
  std::deque<ReadyBatch> ready;   // decoded ahead, in chunk order
  std::optional<Error> pending;   // met in a chunk after those in `ready`
};

// Chunks one round decodes together. With fewer columns than threads, one
// chunk would leave threads idle (a single column read by eight), so a
// round takes enough chunks for about four blocks per thread (blocks differ
// in cost, and a round ends when its slowest does), at most 2 × jobs
// chunks: memory holds the larger of one chunk and about 4 × jobs blocks.
std::size_t round_chunks(unsigned jobs, std::size_t decoded_count) {
  const std::size_t blocks = 4 * std::size_t{jobs};
  const std::size_t per_chunk = std::max<std::size_t>(decoded_count, 1);
  return std::clamp<std::size_t>((blocks + per_chunk - 1) / per_chunk, 1, 2 * std::size_t{jobs});
}

// One past the last chunk the stream visits.
std::uint32_t stream_end(const ScanSource& source) {
  return std::min(source.reader.metadata().chunk_count(), source.request.end_chunk);
}

// Fails the stream with `error`, returning its errno.
int fail_stream(StreamState& state, const Error& error) {
  state.source->note_failure(error);
  state.failure.last_error = error.message;
  return stream_errno(error.kind);
}

// Decodes the next round of chunks that may match, side by side: the
// filter's columns of every chunk first (every column when there is no
// filter), then the other columns of the chunks where a row matches. The
// batches go to `state.ready` in chunk order; a failure keeps the batches
// of the chunks before it and waits in `state.pending`. Nonzero only when
// the pool cannot start.
int decode_round(StreamState& state) {
  const ScanSource& source = *state.source;
  const DruxMetadata& meta = source.reader.metadata();
  const std::size_t decoded_count = source.decoded.size();
  const unsigned jobs = std::max(source.request.jobs, 1u);
  const std::uint32_t end = stream_end(source);
  const std::size_t window = round_chunks(jobs, decoded_count);
  // A head stops early: past the rows it wants, chunks go one at a time.
  const std::uint64_t wanted_rows = source.request.rows_wanted;
  const std::uint64_t rows_left = wanted_rows > state.rows_made ? wanted_rows - state.rows_made : 0;
  std::uint64_t rows_taken = 0;
  std::vector<std::uint32_t> chunks;
  while (chunks.size() < window && state.next_chunk < end) {
    const std::uint32_t chunk = state.next_chunk++;
    if (!chunk_may_match(meta, chunk, source.request.filters)) {
      count_chunk(source, chunk, {});
      continue;
    }
    chunks.push_back(chunk);
    rows_taken += meta.chunk_rows[chunk];
    if (wanted_rows != 0 && rows_taken >= rows_left) break;
  }
  if (chunks.empty()) return 0;
  state.chunk_in_hand = chunks.front();
  if (!state.pool) {
    const std::size_t blocks = std::max<std::size_t>(window * decoded_count, 1);
    auto pool = WorkerPool::start(static_cast<unsigned>(std::min<std::size_t>(jobs, blocks)) - 1);
    if (!pool) return fail_stream(state, pool.error_value());
    state.pool = std::move(pool).value();
  }

  // slots[k * decoded_count + i]: column slot i of chunks[k].
  std::vector<std::optional<Result<ArrowColumn>>> slots(chunks.size() * decoded_count);
  const auto decode_slot = [&](std::size_t at) {
    const std::uint32_t chunk = chunks[at / decoded_count];
    const std::size_t i = at % decoded_count;
    // Nothing may escape a task: on a pool thread it would end the process.
    try {
      slots[at].emplace(decode_arrow_column(source, chunk, source.decoded[i]));
    } catch (const std::bad_alloc&) {
      try {
        slots[at].emplace(memory_error("while decoding chunk " + str(chunk) + ", column '" +
                                       meta.columns[source.decoded[i]].name + "'"));
      } catch (const std::bad_alloc&) {
        slots[at].emplace(Error{{}, ErrorKind::Memory});  // no room even for the text
      }
    }
  };
  // Largest block first: threads take tasks in order, so a large block
  // taken last would leave the others idle while it decodes.
  const auto decode_all = [&](const std::vector<std::size_t>& which) {
    std::vector<std::size_t> order = which;
    const auto stored = [&](std::size_t at) {
      return meta.entry(chunks[at / decoded_count], source.decoded[at % decoded_count]).length;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return stored(a) > stored(b); });
    const std::function<void(std::size_t)> task = [&](std::size_t k) { decode_slot(order[k]); };
    state.pool->run_batch(order.size(), task);
  };
  // The first chunk whose slots among `which` hold an error, and that error;
  // chunks.size() when none does.
  std::size_t failed_at = chunks.size();
  const auto first_failure = [&](const std::vector<std::size_t>& which) {
    for (std::size_t at : which) {
      if (at / decoded_count >= failed_at) break;
      auto& slot = slots[at];
      if (!slot) slot.emplace(state.pool->escaped().value_or(
                     Error{"A column of chunk " + str(chunks[at / decoded_count]) + " was not decoded", ErrorKind::Io}));
      if (!slot->ok()) {
        failed_at = at / decoded_count;
        state.pending = slot->error_value();
      }
    }
  };

  const std::vector<bool> in_filter = filter_slots(source);
  std::vector<std::size_t> first;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    for (std::size_t i = 0; i < decoded_count; ++i) {
      if (source.request.filters.empty() || in_filter[i]) first.push_back(k * decoded_count + i);
    }
  }
  decode_all(first);
  first_failure(first);

  // The columns of chunks[k] decoded so far move out of their slots.
  std::vector<std::vector<ArrowColumn>> decoded(chunks.size());
  for (std::vector<ArrowColumn>& columns : decoded) columns.resize(decoded_count);
  const auto take_decoded = [&](std::size_t k) {
    for (std::size_t i = 0; i < decoded_count; ++i) {
      auto& slot = slots[k * decoded_count + i];
      if (!slot) continue;
      decoded[k][i] = std::move(*slot).value();
      slot.reset();
    }
  };
  std::vector<std::optional<std::vector<std::uint32_t>>> rows(chunks.size());
  std::vector<bool> matches(chunks.size(), false);
  std::vector<std::size_t> rest;
  for (std::size_t k = 0; k < failed_at; ++k) {
    take_decoded(k);
    rows[k] = matching_rows(source, chunks[k], decoded[k]);
    matches[k] = !(rows[k] && rows[k]->empty());
    if (!matches[k]) continue;
    for (std::size_t i = 0; i < decoded_count; ++i) {
      if (!(source.request.filters.empty() || in_filter[i])) rest.push_back(k * decoded_count + i);
    }
  }
  decode_all(rest);
  first_failure(rest);

  const auto& wanted = source.request.columns;
  const auto slot_of = [&](std::size_t c) {
    return static_cast<std::size_t>(std::find(source.decoded.begin(), source.decoded.end(), c) -
                                    source.decoded.begin());
  };
  std::vector<std::size_t> last_use(decoded_count, 0);
  for (std::size_t j = 0; j < wanted.size(); ++j) last_use[slot_of(wanted[j])] = j;
  for (std::size_t k = 0; k < failed_at; ++k) {
    std::vector<std::size_t> fetched;
    for (std::size_t i = 0; i < decoded_count; ++i) {
      if (source.request.filters.empty() || in_filter[i] || matches[k]) fetched.push_back(source.decoded[i]);
    }
    count_chunk(source, chunks[k], fetched);
    if (!matches[k]) continue;
    take_decoded(k);
    // Each output column owns its buffers: the decoded column is handed
    // over at its last use when unfiltered, and copied for any earlier one.
    ReadyBatch batch;
    batch.chunk = chunks[k];
    batch.rows = rows[k] ? static_cast<std::int64_t>(rows[k]->size()) : meta.chunk_rows[chunks[k]];
    batch.columns.reserve(wanted.size());
    for (std::size_t j = 0; j < wanted.size(); ++j) {
      const std::size_t i = slot_of(wanted[j]);
      if (!rows[k] && last_use[i] == j) {
        batch.columns.push_back(std::move(decoded[k][i]));
      } else {
        batch.columns.push_back(take_rows(decoded[k][i], rows[k] ? &*rows[k] : nullptr));
      }
    }
    state.rows_made += static_cast<std::uint64_t>(batch.rows);
    state.ready.push_back(std::move(batch));
    decoded[k].clear();
  }
  return 0;
}

// The next batch, or 0 with a released `out` at the end.
int next_batch(StreamState& state, ArrowArray* out) {
  while (state.ready.empty()) {
    if (state.pending) return fail_stream(state, *state.pending);
    if (state.next_chunk >= stream_end(*state.source)) {
      out->release = nullptr;
      return 0;
    }
    if (const int failed = decode_round(state)) return failed;
  }
  ReadyBatch& batch = state.ready.front();
  state.chunk_in_hand = batch.chunk;
  export_batch(std::move(batch.columns), batch.rows, out);
  state.ready.pop_front();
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
    note_memory_failure(state, "while building the batch", state.chunk_in_hand);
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
