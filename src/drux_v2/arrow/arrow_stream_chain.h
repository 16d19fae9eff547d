// One Arrow C stream made of several, read one after the other: how a scan
// of many files hands its consumers a single stream.
//
// The idea: the chain owns its parts and forwards get_next to the current
// one, releasing each part as soon as it ends, so only one file's stream
// holds buffers or threads at a time. An error is the part's own, prefixed
// with the part's label (its file) unless it names it already, and
// repeated by every later call.
//
// Deliberately not here: checking that the parts share a schema (the caller
// checks the files before it builds the chain; the chain's schema is the
// first part's) and reading parts side by side.
#pragma once

#include <string>
#include <vector>

#include "drux_v2/arrow/arrow_c_abi.h"

namespace drux {

struct ChainPart {
  ArrowArrayStream stream;  // owned by the chain once handed over
  std::string label;        // what an error of this part is prefixed with
};

// Moves `parts` (at least one, each unreleased) into a stream written to
// `out`; every part is released by the chain, at its end or with the chain.
void export_stream_chain(std::vector<ChainPart> parts, ArrowArrayStream* out);

}  // namespace drux
