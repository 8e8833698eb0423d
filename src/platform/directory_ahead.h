// Directories read ahead of a walk, on threads of their own. A walk lists a
// directory's files, then walks each subdirectory in byte order; reading
// each directory only when the walk gets there makes the walk wait for every
// one of them in turn. Once a directory has been read, its subdirectories
// are read ahead (and theirs, as deep as the walk goes), the ones the walk
// comes to first before the others, and the walk takes each listing when it
// gets there: the names as they were read, in byte order, and the directory
// open. The walk itself, and the order of everything it finds, stay as they
// are; a listing is only taken earlier, as it could have been by a slower
// walk. A directory the walk never enters is dropped with the one above it.
//
// The listings held ahead are bounded (kMostListingsAhead, and fewer when
// the process may hold few handles; none when it may hold very few); when
// the walk needs one that no thread has begun, or one a thread could not
// open, it reads it itself.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/directory.h"

namespace kv::platform {

constexpr int kMostListingsAhead = 128;

// Threads that read ahead (0 turns reading ahead off, waiting for the
// threads and dropping every listing they hold). Off by default.
void setListingAhead(int threads);

// A directory the walk has listed, as the place below which it is read
// ahead.
struct AheadNode;

// The walk has read the directory open as `dir` itself, whose names (every
// one, in byte order) are `names`, with `levelsBelow` levels of
// subdirectories left to walk below it and `mask` for the hidden ones: its
// subdirectories are read ahead. Null when nothing is read ahead.
std::shared_ptr<AheadNode> readAheadBelow(DIR* dir, const std::vector<FindEntry>& names,
                                          uint8_t mask, int levelsBelow);

// The listing of subdirectory `name` of `parent`, read ahead: waits while it
// is being read. False when it was not read ahead (or it is not begun yet,
// and now never will be): the walk reads it itself. Else `stream` is the
// directory open (nullptr when it could not be opened as a real directory),
// `names` its names in byte order, and `node` the place below which its own
// subdirectories are read ahead.
bool takeAhead(const std::shared_ptr<AheadNode>& parent, const std::string& name, DIR** stream,
               std::vector<FindEntry>* names, std::shared_ptr<AheadNode>* node);

// The walk has left `node`: what is read ahead below it and not taken is
// dropped.
void leaveAhead(std::shared_ptr<AheadNode>* node);

}  // namespace kv::platform
