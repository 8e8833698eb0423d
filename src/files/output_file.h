// The changed-file writer. Every byte of the file being scanned passes
// through one OutputFile on its way to the changed copy: the unchanged text
// between matches, the replacement texts and the rest of each block.
//
// The writer keeps a window of the output stream in memory: 1,500 bytes of
// history followed by one 16,384-byte data area, which is exactly one block of
// the changed copy. It counts lines as they pass and remembers where the last
// 32 lines begin. Until the first accepted replacement of the file
// (startChangedCopy) full blocks are simply dropped; afterwards they are
// written to a temporary file "TMP<n>.$$$" in the file's own directory, and
// commit puts that copy in place of the original (or beside it under /b).
// A file without an accepted replacement is never written.
//
// Positions are BufferPos values: position p denotes text[p - bufStart].
// bufStart is kWindowOrigin, well above 0, so that 0 ("none") and
// bufStart - 1 ("older than anything held") never name a real byte.
//
// Blocks that have left the window can be read back with readBack: from the
// changed copy once it exists, else from the input at the same offsets, or,
// when the input cannot be read again (a pipe) or no longer holds the
// stream's bytes (a replacement in standard-output mode), from a spool: an
// unlinked temporary file that receives the dropped blocks. Memory stays
// fixed whatever the size of the file.
//
// Storage is allocated once for the run; construct() re-initialises it for
// each file. Failures follow the fixed messages below; most of them end the
// run through fatal().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/buffer_pos.h"
#include "core/current_file.h"
#include "files/stream_follower.h"
#include "pattern/match_state.h"
#include "platform/file_commit.h"
#include "platform/files.h"

namespace kv {

struct ChangedCopy;

constexpr int kHistorySize = 1500;                               // bytes kept from written blocks
constexpr int kWindowBlock = 16384;                              // one block of the changed copy
constexpr int kWindowCapacity = kHistorySize + kWindowBlock;     // 17,884
constexpr int kWindowSlack = 161;                                // room behind the window's end
constexpr int kWindowTextSize = kWindowCapacity + kWindowSlack;  // 18,045
constexpr int kLineRingSize = 32;
constexpr BufferPos kWindowOrigin = 16;  // the position of text[0]

// Messages of the writer. The fatal ones go through fatal(); the others are
// printed on standard output and the run goes on.
constexpr char kMsgDiskFull[] =
    "Disk Full - free space must be at least the size of the largest changed file\n";
// No line end: on standard output where the run goes on, or as the fatal message.
constexpr char kMsgDiskWriteError[] = "Disk_write_error";
constexpr char kMsgRecreateError[] = "disk write error";  // on standard output, no line end
// On standard error, followed by the path that could not be created and the
// system's reason; the run ends with 255.
constexpr char kMsgCannotWriteOutput[] = "Error: Cannot write output file";
// Notes about one file on standard error, each as "kv: NAME: " + text: a
// protected file whose replacements were refused, and a file that another
// process replaced, removed or resized while it was scanned (its changed copy
// is discarded and the run goes on).
constexpr char kMsgReadOnlyNotChanged[] = "read-only, not changed";
constexpr char kMsgChangedMeanwhile[] = "changed by another process during the run, left as it is";
// A read of the file failed: the rest was neither searched nor copied, and
// no changed copy that lacks it is put in place.
constexpr char kMsgReadFailed[] = "read error, not read to its end, left as it is";
// Fatal: every backup (or new-copy) name is taken; the copy is discarded.
constexpr char kMsgNoFreeBackupName[] = "no free backup name, not changed";
constexpr char kMsgNoFreeNewName[] = "no free name for the new copy, not changed";

// Bytes of the writer's scratch block (transferBuffer).
constexpr int kTransferBufferSize = 32770;

struct OutputFile {
  // --- the window ---
  alignas(16) uint8_t text[kWindowTextSize];
  BufferPos textEnd;  // just past the window: bufStart + kWindowCapacity

  // Scratch for bytes read back from disk: the blocks the commit recreates,
  // grep mode's read-back of bytes that have left the window, and the text
  // window's two halves. The writer owns it, so that one pipeline's scratch
  // is never another's.
  uint8_t transferBuffer[kTransferBufferSize];

  // Entry (n mod 32) holds the position where output line n begins, or 0 when
  // that is not known (the line began before the window's oldest byte).
  alignas(16) BufferPos lineRing[kLineRingSize];

  // When 0, append does nothing at all: set at construction only when no
  // part of the run reads the output stream (automatic run without log,
  // standard output, replacements, unions or look-behind); startChangedCopy
  // sets it to 1.
  uint8_t enabled;
  // Grep mode that writes only the matches or the lines holding them, where
  // nothing else reads the text (no whole words, look-behind, unions or
  // columns): the complete lines the emitter passes over are never written,
  // so append does not copy them; it keeps what the follower says it will
  // read (a pending match or replacement with the rest of its line), and the
  // line at the write position with the line feed before it. Set at
  // construction.
  uint8_t dropsPassedLines;
  // 1 when the ring holds the last 32 line starts. 0 in grep mode without
  // the log, columns or unions, which reads only lineStart(): the ring then
  // holds just that one entry. Set at construction.
  uint8_t keepsLineRing;
  // 1 when row counts the lines; 0 when nothing reads it (grep mode that
  // keeps no ring and numbers no lines), and row stays 1. Set at construction.
  uint8_t countsRows;

  uint64_t row;  // 1-based output line that contains writePos (see countsRows)

  BufferPos bufStart;    // start of text (the history area)
  BufferPos dataStart;   // bufStart + kHistorySize: start of the data area
  BufferPos validStart;  // lowest position holding stream bytes
  BufferPos writePos;    // where the next byte goes

  uint64_t streamOffset;   // bytes appended less bytes removed: the stream offset of writePos
  uint64_t blocksFlushed;  // kWindowBlock blocks that have left the data area

  // Take-backs in this file: how many unwrite calls there were, and the
  // stream offset the last one cut the stream back to. Bytes before that
  // offset are the same as before it; the ones from it on may differ.
  uint64_t takeBacks;
  uint64_t takenBackTo;

  // The changed copy's name in the target's directory: empty while the copy
  // is unnamed (or none exists).
  std::string tempName;
  platform::Handle handle = platform::kNoHandle;  // the changed copy, kNoHandle while none exists
  uint8_t atEnd;  // set by the search context before the file's last block

  // --- host-side state of this file ---
  platform::Handle inputHandle;  // the input being scanned (read back with positioned reads)
  // Where the stream begins in the input: 0 for a file opened by the file
  // set; standard input redirected from a file may already stand further on
  // (a script that read a header line before starting the program).
  uint64_t inputBase;
  // 1 when the input is a regular file that positioned reads can reach, 0
  // when not, -1 until first needed: a file that never leaves the window never
  // asks (see canRereadInput).
  int8_t inputRereadable;
  bool streamChanged;  // the stream no longer equals the input (standard-output mode)
  // The spool holds the stream bytes [spoolStart, spoolEnd) from its first
  // byte on: the flushed bytes that may be read again and that neither the
  // input nor the window can give.
  platform::Handle spoolHandle = platform::kNoHandle;
  uint64_t spoolStart;
  uint64_t spoolEnd;
  // Stream bytes before this offset can no longer be read back: in
  // standard-output mode the emitter had passed them when they left the
  // window, so they were neither spooled nor kept.
  uint64_t readableFrom;
  bool copyFailed;  // a write reported an error: the copy is deleted, not committed
  // A block copied from the input into the copy came back short: the input
  // no longer holds what was read from it (another process truncated it),
  // or it cannot be read. Reported when the file ends, not at once.
  bool inputFellShort;
  // The file the copy replaces: the target of `file`, or ownTarget
  // for an input that no listing found. Null until the copy is started.
  const platform::CommitTarget* target = nullptr;
  platform::CommitTarget ownTarget;
  // A replacement was refused because the file is protected.
  bool replacementRefused;
  uint32_t copyMode;  // the permission bits the copy was created with
  // Bytes were taken back from blocks already in the copy, which may then
  // be longer than the stream: it is cut to the stream's length at commit.
  bool copyRewound;
  // The input, closed already by its reader's side, kept open for the copy.
  platform::Handle keptInput = platform::kNoHandle;

  // The entry states of the search context that feeds the writer (set by
  // openContext): their matchOutPos are window positions, moved with the
  // window. Run-wide wiring: construct leaves it alone.
  std::span<EntryState> entryStates;

  // The reader that follows the stream as it is written (grep mode's
  // emitter), told of every chunk while settings.stdoutMode is set; null
  // when none. Run-wide wiring: construct leaves it alone.
  StreamFollower* follower = nullptr;

  // The pipeline's file in progress: its path names the copy's notes and the
  // file a path given directly resolves to, and the commit gives it its
  // second name (altPath). Wiring: construct leaves it alone.
  CurrentFile* file = nullptr;

  // Sets up an empty window for a new file whose open input is `input` (read
  // back with positioned reads only, so its read position is not disturbed).
  void construct(platform::Handle input);

  // Adds the bytes [from, to) to the output stream. The source is the search
  // context's buffer or a replacement text, never this window.
  void append(const uint8_t* from, const uint8_t* to);

  // Start of the line containing writePos, 0 if unknown.
  BufferPos lineStart() const { return lineRing[row % kLineRingSize]; }

  // Stream offset of a position in the data area (a history position gives
  // the offset of that byte in the previous block).
  uint64_t offsetOf(BufferPos position) const {
    return blocksFlushed * kWindowBlock + int64_t(position) - int64_t(dataStart);
  }

  // Creates the temporary copy and writes into it the blocks that have already
  // left the window. Fatal "Error: Cannot write output file" when the file
  // cannot be created.
  void startChangedCopy();

  // In standard-output mode: the stream is about to differ from the input
  // (an accepted replacement follows), so dropped blocks go to the spool.
  void markStreamChanged();

  // What the main loop calls before appending an accepted replacement:
  // startChangedCopy when no copy is open and standard-output mode is off,
  // markStreamChanged in standard-output mode.
  void prepareReplacement();

  // Removes the last n bytes of the stream (only while a changed copy exists;
  // never more than writePos - validStart).
  void unwrite(uint32_t n);

  // Closes and deletes the changed copy; commit then does nothing.
  void discard();

  // After the input has been closed: writes the rest, flushes the copy to disk
  // and puts it in place (with /b keeping the original under a second name in
  // file->altPath, with /b+ saving the copy under that name). Nothing without
  // a copy.
  void commit();

  // The first half of commit, which changes nothing anyone can see: the note
  // about refused replacements, the rest written, and the copy with
  // everything its commit needs handed to `into` (a copy whose bytes may be
  // missing is discarded instead, and false returned). A worker does it when
  // its file ends; the copy then waits for its turn while later files are
  // searched.
  bool finishCopy(ChangedCopy* into);

  // The input's end: it is closed, or, while a changed copy exists, held
  // open until that copy has replaced it (see ChangedCopy::original).
  void closeInput(platform::Handle input);

  bool copyOpen() const { return handle != platform::kNoHandle; }

  // Notes that an accepted replacement was not made because the file is
  // protected; commit then says so on standard error.
  void refuseReplacement();

  // The byte at a position, or -1 when the position holds no stream byte.
  int byteAt(BufferPos position) const {
    return position >= validStart && position < writePos ? text[position - bufStart] : -1;
  }
  uint8_t* at(BufferPos position) { return text + (position - bufStart); }
  const uint8_t* at(BufferPos position) const { return text + (position - bufStart); }
  BufferPos positionAt(const uint8_t* p) const { return BufferPos(bufStart + (p - text)); }

  // Copies `count` stream bytes starting at `offset` into dest. Bytes before
  // the data area come from the changed copy, the spool or the input; bytes in
  // the data area from the window. Returns the number copied (fewer only when
  // the stream ends or a read fails). dest must not be this window.
  size_t readBack(uint64_t offset, uint8_t* dest, size_t count);

  // Closes the spool, and discards a changed copy that was neither committed
  // nor discarded; construct does this for the previous file.
  void releaseHandles();

 private:
  bool canRereadInput();
  // append's copy of k bytes to dest while the ring is not kept.
  void appendCurrentLine(const uint8_t* from, size_t k, uint8_t* dest);
  void flushBlock();
  // Keeps in the spool what of the block leaving the window (and of the
  // history before it) may be read again after the window no longer holds it.
  void spoolBlock();
  // Writes the stream bytes [from, blockEnd) held in the window, the data
  // area's block ending at blockEnd, at `spoolOffset` in the spool.
  void writeSpool(uint64_t spoolOffset, uint64_t from, uint64_t blockEnd);
  void rewindBlock();
  // Reads stream bytes from the blocks that have left the window: the
  // number read, which may stop short at the end of one source.
  size_t readFlushed(uint64_t offset, uint8_t* dest, size_t count);
  // Writes the blocks that left the window before the copy existed.
  void recreateBlocks(platform::Handle copy);
  // A note about the file on standard error: "kv: PATH: " + what.
  std::string noteAbout(const char* what) const;
  // The copy cannot be completed for lack of room: it is deleted, the run ends.
  [[noreturn]] void diskFull();
};

}  // namespace kv
