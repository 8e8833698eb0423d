// File services by handle, as the program's logic expects them: handles are
// small integers (0, 1 and 2 are the standard streams), -1 means none, and
// every name is resolved case-insensitively with '\' or '/' separators and an
// optional C: drive prefix. The POSIX implementation is files_posix.cc; the
// headless test backend uses the same real file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::platform {

using Handle = int;
constexpr Handle kNoHandle = -1;
constexpr Handle kStdin = 0;
constexpr Handle kStdout = 1;
constexpr Handle kStderr = 2;

enum class SeekFrom { kStart, kCurrent, kEnd };

// Opens an existing regular file (or a link to one) for reading; anything
// else (directory, fifo, device) gives kNoHandle.
Handle openRead(const char* path);

// Reads up to `count` bytes: the number read, 0 at the end, -1 on error.
long readFile(Handle h, void* buffer, size_t count);
// Waits at most `timeoutMs` (0: only looks) until `h` has bytes to read, or
// its end or an error: true then; false when the time ran out or a signal
// came first.
bool waitReadable(Handle h, int timeoutMs);
// Writes all `count` bytes: the number stored; fewer when the device (or the
// file size limit, or the quota) is full; -1 for any other error before a
// byte was stored.
long writeFile(Handle h, const void* buffer, size_t count);
// The system's error code of the last call that failed (0 when none did),
// for a message that gives the reason; see errorText.
int lastErrorCode();
// True when `error` says the reader of a pipe has gone.
bool isClosedPipe(int error);
// Writes a whole string to a handle, ignoring the result (messages to standard error).
void writeText(Handle h, const char* text);
// Moves the file pointer: the new position from the start, or -1.
int64_t seekFile(Handle h, int64_t offset, SeekFrom from);
bool closeFile(Handle h);
// Length of the file behind a handle: its size for a regular file, else 0.
int64_t fileLength(Handle h);
// True for a terminal, /dev/null and other character devices.
bool isCharDevice(Handle h);
// Gives each of standard input, output and error that the program was
// started without (a closed descriptor) a stand-in, so that no file the
// program opens later takes its number and gets a stream's bytes: an empty
// pipe for standard input (redirected, and at its end at once), /dev/null
// open for reading only for the other two (every write fails, as it did on
// the closed descriptor). Called first thing, before anything is opened.
void holdStandardStreams();
Handle duplicateHandle(Handle h);

// True when an entry of that name exists (of any kind, even a dangling link).
bool fileExists(const char* path);

// The host path for a program path: separators turned into '/', a C: prefix
// dropped, and every existing component matched case-insensitively (an
// exact-case entry wins; else the first variant in byte order; a component
// before a separator only matches a directory or a link to one). Components
// that do not exist are kept as written. A path on any other drive letter
// gives "": that drive does not exist, and every operation on it fails.
std::string resolvePath(const char* path);

}  // namespace kv::platform
