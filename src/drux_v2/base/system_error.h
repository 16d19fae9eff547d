// The system error text: the operating system's description of an error
// number followed by the number, as in "No such file or directory (os error 2)".
//
// Deliberately not here: any other kind of error (result.h).
#pragma once

#include <string>

#include "drux_v2/base/result.h"

namespace drux {

std::string system_error_text(int errnum);

// The I/O error of a failed system call, errno `errnum`, in its own words.
inline Error system_io_error(int errnum) { return io_error(system_error_text(errnum)); }

}  // namespace drux
