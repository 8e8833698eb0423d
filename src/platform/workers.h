// Worker processes: copies of the running program that search files handed
// to them, each with its own copy of every piece of state, so that several
// files are searched at once while the first process keeps the order of
// everything the user sees.
//
// A worker's standard output and standard error, and a third stream for its
// log records, are pipes that the first process reads; messages go both ways
// over one packet socket and may carry open handles (files and directories
// handed to the worker). A worker never returns from its body: it ends with
// _exit, so no exit routine of the first process runs twice.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/file_commit.h"
#include "platform/files.h"

namespace kv::platform {

// The processors this process may run on (at least 1).
int usableProcessors();

// The environment variable that sets how many processes search files at
// once (a number from 1 on; 1 searches every file in this process).
constexpr char kWorkersVariable[] = "KV_THREADS";
constexpr int kMostWorkers = 64;

// KV_THREADS when it holds such a number (at most kMostWorkers), else the
// processors this process may run on; no more than the process's limit on
// open handles leaves room for (1 when it is low).
int wantedWorkers();

struct WorkerLink {
  int pid = -1;
  int control = -1;  // the socket to the worker
  // Read ends of the worker's standard output, standard error and log stream.
  Handle out = kNoHandle;
  Handle err = kNoHandle;
  Handle log = kNoHandle;
};

// Starts a worker that runs body(control socket, log handle) with its
// standard output and standard error on pipes to this process. `others` are
// the links of the workers started before, whose ends the new one closes.
// False when no process could be started.
bool startWorker(WorkerLink* link, const WorkerLink* others, int otherCount,
                 void (*body)(int control, Handle log));

// Ends a worker process at once, without the exit routines of the program.
[[noreturn]] void leaveWorker();

// Closes this process's ends of the link, asks the worker to end (SIGTERM
// when `now`) and waits until it has ended.
void endWorker(WorkerLink* link, bool now);
// Ends `count` workers as endWorker does, all asked to end before the first
// is waited for, so that they end at the same time.
void endWorkers(WorkerLink* const* links, int count, bool now);

// One message, in packets of at most kPacketSize bytes (a long one is
// split, its first packet holding its length); up to kMaxPassedHandles
// handles travel with it. Messages never run into each other, so several may
// wait on a socket. False when the peer is gone.
constexpr int kMaxPassedHandles = 32;
constexpr size_t kPacketSize = 65536;
bool sendMessage(int socket, const void* data, size_t size, const Handle* handles, int handleCount);

// Receives one message into `data` (resized to its length) with the handles
// that came with it (closed when `handles` is null). kGone when the peer
// closed the socket or on error, kInterrupted when a signal came before
// anything was read.
enum class Received { kMessage, kGone, kInterrupted };
Received receiveMessage(int socket, std::vector<uint8_t>* data, Handle* handles, int* handleCount);

// Whether the peer of `socket` has closed its end: what it sent before is
// still there to be received, and nothing more will come.
bool peerClosed(int socket);

// Waits until one of `count` handles can be read (or has been closed):
// its index, -1 when a signal came first.
int waitReadable(const Handle* handles, int count);

// True when a message (or the peer's end) waits on `socket`: a receive
// would not wait.
bool messageWaiting(int socket);

// Reads what one pipe holds, at most `count` bytes (blocks until something
// is there): the number read, 0 at its end, -1 on error.
long readSome(Handle h, void* buffer, size_t count);

// In a worker, every write to a framed handle (standard output, standard
// error and the log stream) goes out as frames: a 64-bit length, then the
// bytes. A frame of length 0 marks the end of a file's bytes, so that the
// first process can tell each file's bytes from the next one's.
void frameWrites(Handle h);
void endFrames();
// Called before the first frame of each write (the worker sends the reports
// it holds, so that the first process never waits for a report while the
// bytes after it fill a pipe).
void setBeforeFrame(void (*hook)());
// For writeFile: the frame header of the `count` bytes about to be written
// to `h`, when it is framed.
void beforeWrite(Handle h, size_t count);

// While held, what a worker writes to standard output and standard error is
// kept instead of framed: the messages of a commit made after the bytes of
// later files went out travel with that file's report. takeHeldWrites gives
// (and forgets) what was kept for `h`; keepHeldWrite is for writeFile (true
// when the bytes were kept).
void holdWrites(bool hold);
std::string takeHeldWrites(Handle h);
bool keepHeldWrite(Handle h, const void* data, size_t count);

// Opens the target's entry again, as it is now (a commit may have put a new
// file in its place since it was opened), and notes what it is in
// target->opened: kNoHandle when it is no regular file now.
Handle reopenTarget(CommitTarget* target);

// Sends the break signal `sig` to this process itself, so that it ends the
// run as if the signal had come to it.
void raiseBreak(int sig);

}  // namespace kv::platform
