// Arrow-native scans of a DRUX file: chosen columns of the chunks that can
// hold a matching row, decoded from their column blocks into Arrow buffers
// and handed out through the Arrow C data and C stream interfaces, one
// record batch (a struct array) per chunk.
//
// The idea: the footer already says, per chunk and column, where the block
// is and what values it can hold (bounds, and for strings a membership
// filter), so a filter is first answered per chunk from the footer alone and
// only the surviving chunks' blocks are read; their rows are then filtered
// exactly. A stream decodes the column blocks of one batch side by side on
// worker threads it owns, so memory stays at about one chunk of the needed
// columns, and none of its callbacks touches anything but this library.
//
// Arrow types: integer int64, float float64 (stored / 10,000), boolean bool,
// string utf8, bytes binary, and the nested kinds large_utf8 holding JSON
// text (object -> JSON object with its fields in order, repeated names kept;
// list -> JSON array; map -> JSON array of [key, value] pairs; bytes -> hex
// string; non-finite floats -> null; a Null cell -> an Arrow null). Plain
// kinds keep no per-cell null marker, so their columns have no nulls.
//
// Deliberately not here: turning names or Python values into column indices
// and filter values (the bindings do that), casting to a requested schema,
// and any Arrow library.
//
// The scan in data-flow order: scan_request.h (what is asked, checked
// against the file), filter_predicates.h (chunks pruned from the footer,
// rows filtered exactly), column_decode.h (blocks into Arrow buffers,
// arrow_column.h) and stream_export.h (the C stream).
#pragma once

#include "drux_v2/arrow/arrow_column.h"
#include "drux_v2/arrow/column_decode.h"
#include "drux_v2/arrow/filter_predicates.h"
#include "drux_v2/arrow/scan_request.h"
#include "drux_v2/arrow/stream_export.h"
