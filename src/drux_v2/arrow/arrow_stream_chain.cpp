// The chain of Arrow C streams; see arrow_stream_chain.h.
#include "drux_v2/arrow/arrow_stream_chain.h"

#include <cerrno>
#include <memory>
#include <string>
#include <new>
#include <utility>

#include "drux_v2/arrow/stream_failure.h"

namespace drux {
namespace {

// State behind the exported stream's private_data. Released parts stay in `parts`, and a released
// Arrow stream has a null release, so chain_release can walk every part again and skip those
// already gone.
struct ChainState {
  std::vector<ChainPart> parts;
  std::size_t current = 0;  // parts before it are finished and released
  bool ended = false;       // the last part ended; it stays for get_schema
  StreamFailure failure;
};

ChainState& state_of(ArrowArrayStream* stream) { return *static_cast<ChainState*>(stream->private_data); }

void release_part(ChainPart& part) {
  if (part.stream.release) part.stream.release(&part.stream);
}

int fail(ChainState& state, ChainPart& part, int code) {
  const char* message = part.stream.get_last_error ? part.stream.get_last_error(&part.stream) : nullptr;
  const std::string text = message ? message : "the stream failed with errno " + std::to_string(code);
  // A message that already names its part's file needs no prefix.
  return state.failure.fail(text.find(part.label) != std::string::npos ? text : part.label + ": " + text, code);
}

// Every part has the chain's schema, so the one still held answers.
int chain_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  ChainState& state = state_of(stream);
  // `current` never points past an unreleased part: after the last part ends it stays on that
  // part, so this call stays valid for the chain's whole life.
  ChainPart& part = state.parts[state.current];
  const int code = part.stream.get_schema(&part.stream, out);
  return code == 0 ? 0 : fail(state, part, code);
}

int chain_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  ChainState& state = state_of(stream);
  if (state.failure.failed != 0) return state.failure.failed;
  try {
    // A part that yields a batch (non-null release) returns it at once. A part at its end has a
    // null release, so it is released and the next part is tried; empty parts are skipped this
    // way. The last part is kept, not released, and `ended` makes every later call report the end.
    while (!state.ended) {
      ChainPart& part = state.parts[state.current];
      const int code = part.stream.get_next(&part.stream, out);
      if (code != 0) return fail(state, part, code);
      if (out->release) return 0;
      if (state.current + 1 == state.parts.size()) {
        state.ended = true;
      } else {
        release_part(part);
        ++state.current;
      }
    }
  } catch (const std::bad_alloc&) {
    return state.failure.fail("out of memory", ENOMEM);
  }
  // End of the chain, signalled as Arrow does, by a batch with a null release.
  out->release = nullptr;
  return 0;
}

const char* chain_last_error(ArrowArrayStream* stream) {
  return state_of(stream).failure.text();
}

// Releases whatever parts are still held, including the last one kept for get_schema, then frees
// the state and marks the chain itself released.
void chain_release(ArrowArrayStream* stream) {
  auto* state = static_cast<ChainState*>(stream->private_data);
  for (ChainPart& part : state->parts) release_part(part);
  delete state;
  stream->release = nullptr;
}

}  // namespace

void export_stream_chain(std::vector<ChainPart> parts, ArrowArrayStream* out) {
  auto state = std::make_unique<ChainState>();
  state->parts = std::move(parts);
  export_stream(std::move(state), chain_get_schema, chain_get_next, chain_last_error, chain_release, out);
}

}  // namespace drux
