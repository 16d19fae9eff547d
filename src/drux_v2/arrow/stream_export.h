// The Arrow C stream of a scan: one record batch (a struct array) per chunk
// that can hold a match, its blocks decoded side by side on a worker pool
// the stream owns, filtered, and exported with release callbacks that free
// exactly what each batch holds. When a scan reads fewer columns than it has
// threads, the pool decodes the next few chunks together and the stream
// hands their batches out in order.
//
// Every callback holds the stream's mutex and never touches Python, so a
// consumer that shares one stream between threads gets whole batches one at
// a time. Memory stays at about one chunk of the needed columns, or 4 × jobs
// blocks when that is more.
#pragma once

#include <memory>

#include "drux_v2/arrow/arrow_c_abi.h"
#include "drux_v2/arrow/scan_request.h"

namespace drux {

// Writes the schema of the scan's output (a struct of the selected columns).
void export_scan_schema(const ScanSource& source, ArrowSchema* out);

// Writes a fresh stream over the scan into `out`; it shares `source`.
void export_scan_stream(std::shared_ptr<ScanSource> source, ArrowArrayStream* out);

}  // namespace drux
