// A changed copy that holds all of its bytes and waits to be put in place:
// the writer hands it over when its file ends (OutputFile::finishCopy), so
// that several can wait for their turn while later files are searched.
//
// The copy replaces the file that was scanned only while the target's name
// still leads to that file, unchanged; it is flushed to disk before any
// rename. Without /b one atomic rename puts it over the original; with /b
// the original first gets its backup name as a second link; with /b+ the
// copy takes the new-copy name and the original is not touched. The file
// that was scanned is held open until the copy has replaced it, so that
// freeing the old file's blocks is not part of the rename.
//
// Messages name the file by `path`. A copy that cannot be completed or put
// in place says so on standard output and is removed; a rename under /b or
// /b+ that fails, or a second name that cannot be found, ends the run.
#pragma once

#include <string>

#include "platform/file_commit.h"
#include "platform/files.h"

namespace kv {

struct ChangedCopy {
  ChangedCopy() = default;
  ChangedCopy(const ChangedCopy&) = delete;
  ChangedCopy& operator=(const ChangedCopy&) = delete;
  ChangedCopy(ChangedCopy&& other) noexcept { *this = std::move(other); }
  ChangedCopy& operator=(ChangedCopy&& other) noexcept;
  ~ChangedCopy() { release(); }

  platform::Handle handle = platform::kNoHandle;  // the copy
  // Its name in the target's directory; empty while it is unnamed.
  std::string tempName;
  platform::CommitTarget target;  // the file it replaces
  std::string path;               // the file as messages name it
  // The file that was scanned, open until the copy has taken its place.
  platform::Handle original = platform::kNoHandle;
  platform::FileIdentity written;  // the copy, as its handle describes it
  bool writtenKnown = false;
  bool failed = false;   // some byte may be missing: it never replaces anything
  bool flushed = false;  // its data is on disk
  // After commit: the copy is in place (under the file's name or its second
  // name), and entries of the target's directory were renamed or linked.
  bool placed = false;
  bool namesChanged = false;
  std::string secondName;  // the backup or new-copy name given, as shown

  bool open() const { return handle != platform::kNoHandle; }

  // Flushes the copy's data to disk, once. A failure marks it failed.
  void flush();

  // Flushes it when that has not been done, then puts it in place or, when
  // it failed or the file changed meanwhile, says so and removes it. Under
  // /b and /b+ the second name given is secondName.
  void commit();

  // Closes and removes the copy; the original stays as it is.
  void discard();

  // Closes what is still open (a discarded copy is gone with its handle).
  void release();

 private:
  std::string noteAbout(const char* what) const;
  void placeWithSecondName();
  void putInPlace(const std::string& secondName, bool linked);
  bool nameTheCopy();
  [[noreturn]] void renameFailed();
};

}  // namespace kv
