// ReplacingFile: an output that takes the place of its target only once it
// is complete, and leaves nothing behind when its writer is killed.
//
// Where the file system allows it the new file is created without a name
// (O_TMPFILE) in the target's directory: a killed writer's file simply
// vanishes with its last descriptor. The writer reaches it through
// /proc/self/fd. On commit it is linked under a unique temporary name and
// renamed over the target, which the file system does in one step, so a
// reader sees the old file or the new one, never a part of either (linkat
// cannot replace an existing name, hence the two steps).
//
// Elsewhere the file gets a unique temporary name from the start, as
// before. Every temporary name has one recognisable pattern
// (".{name}.tmp-drux-{pid}-{n}") and its file holds an exclusive flock for
// as long as this object lives; a file of that pattern that nobody holds
// locked belongs to a writer that died, and create() removes such files
// from the directory it writes into.
//
// Deliberately not here: locking against other writers of the same target
// (the last rename wins), keeping the old file's permissions (the new file
// gets 0666 before the umask, as a freshly created file would), and
// sweeping directories other than the target's.
#pragma once

#include <string>

#include "drux_v2/base/result.h"

namespace drux {

class ReplacingFile {
 public:
  // Whether to try an unnamed file first; Never is for tests of the named way.
  enum class Unnamed { Try, Never };

  // Removes stale temporary files of dead writers from the target's
  // directory, then creates the empty new file. Fails, naming the target as
  // a direct create would ("Cannot create {target}: {system error text}"),
  // when the target is a directory or an existing file that may not be
  // written, or when its directory takes no new file.
  static Result<ReplacingFile> create(const std::string& target, Unnamed unnamed = Unnamed::Try);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  // Uncommitted: removes the temporary name, if any, and drops the file.
  ~ReplacingFile();

  // Where the writer opens the file (create-or-truncate) until commit():
  // "/proc/self/fd/{n}" for an unnamed file, else its temporary name.
  const std::string& temp_path() const { return path_; }
  const std::string& target() const { return target_; }
  bool is_unnamed() const { return unnamed_; }

  // Failures of the writer of this file, told by the target's name, which
  // is the one the user knows. A writer that could not open temp_path()
  // ("Cannot create {temp_path}: ...") failed to create the target; any
  // other error of its opening passes unchanged.
  Error creating_failure(const Error& error) const;
  // An I/O error while writing becomes "Cannot write {target}: {error}";
  // other kinds pass unchanged.
  Error writing_failure(const Error& error) const;

  // Puts the finished, synced and closed file in the target's place and
  // syncs the directory so the rename survives a crash.
  Status commit();

 private:
  ReplacingFile(std::string target, std::string path, std::string named, int fd, bool unnamed);
  void drop() noexcept;

  std::string target_;
  std::string path_;   // empty once committed or moved from
  std::string named_;  // the temporary name while the file has one
  int fd_ = -1;        // held open with the exclusive flock
  bool unnamed_ = false;
};

// Removes from `directory` every file named like a ReplacingFile's
// temporary file that no live writer holds locked; returns how many.
// Errors are ignored: a file that cannot be checked is left alone.
std::size_t remove_stale_temporary_files(const std::string& directory);

}  // namespace drux
