// Outside programs through posix_spawnp: the PATH search of execvp, and a
// child that leaves through _exit when its exec fails, so that nothing of
// this process's own exit path (buffers, exit hooks) runs twice. The wait
// watches the break flag: a break ends the program (SIGTERM, then SIGKILL
// when it does not end in time) and the wait with it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/breaks.h"
#include "platform/process.h"

extern char** environ;

namespace kv::platform {
namespace {

// How often the wait looks at the break flag. A signal that came before the
// wait began does not interrupt it, so the flag is polled, not only tested
// after an interrupted wait.
constexpr long kWaitPollNanoseconds = 10 * 1000 * 1000;
// How long a program told to end (SIGTERM) has before it is killed.
constexpr int kEndGracePolls = 200;

void nap() {
  struct timespec pauseTime {
    0, kWaitPollNanoseconds
  };
  ::nanosleep(&pauseTime, nullptr);  // a signal ends it early, which is wanted
}

// Waits for `child` without blocking; true once it has ended (`status` then
// holds how), also when it cannot be waited for any more.
bool ended(pid_t child, int* status) {
  pid_t waited;
  do waited = ::waitpid(child, status, WNOHANG);
  while (waited < 0 && errno == EINTR);
  if (waited < 0) *status = -1;
  return waited != 0;
}

// Ends `child` after a break: SIGTERM (and SIGCONT, in case it is stopped),
// a grace period, then SIGKILL; it is reaped in every case.
void endChild(pid_t child) {
  int status = 0;
  ::kill(child, SIGTERM);
  ::kill(child, SIGCONT);
  for (int poll = 0; poll < kEndGracePolls; ++poll) {
    if (ended(child, &status)) return;
    nap();
  }
  ::kill(child, SIGKILL);
  pid_t waited;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
}

}  // namespace

ProgramResult runAndWait(const char* const* argv, Handle output) {
  if (!argv || !argv[0] || !argv[0][0]) return ProgramResult::kNotRunnable;
  // After a break the run is ending: nothing more is started.
  if (breakFlag()) return ProgramResult::kInterrupted;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return ProgramResult::kNotRunnable;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ProgramResult::kNotRunnable;
  }

  // Every handle of this process is close-on-exec; the child gets the
  // standard streams only, with its standard output on `output`.
  bool ready = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0;
  // This process ignores SIGPIPE and SIGXFSZ to see a closed pipe or a
  // file-size limit as a failed write; the child starts with their default
  // actions, as any program run from a shell, and with no signal blocked.
  sigset_t defaults;
  sigset_t noneBlocked;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&noneBlocked);
  ready =
      ready && posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &noneBlocked) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;

  pid_t child = -1;
  int spawnError = ENOEXEC;
  if (ready) {
    spawnError = posix_spawnp(&child, argv[0], &actions, &attributes,
                              const_cast<char* const*>(argv), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) return ProgramResult::kNotRunnable;

  int status = 0;
  for (;;) {
    if (ended(child, &status)) break;
    if (breakFlag()) {
      endChild(child);
      return ProgramResult::kInterrupted;
    }
    nap();
  }
  // A break that the program itself got as well (Ctrl-C reaches the whole
  // foreground process group) ended it: that is the break, not a failure.
  if (breakFlag()) return ProgramResult::kInterrupted;
  if (status == -1) return ProgramResult::kFailed;
  if (WIFSIGNALED(status)) return ProgramResult::kKilled;
  if (!WIFEXITED(status)) return ProgramResult::kFailed;
  // A libc whose posix_spawnp reports a failed exec only through the child
  // gives 127, which the non-zero rule covers as well.
  return WEXITSTATUS(status) == 0 ? ProgramResult::kSucceeded : ProgramResult::kFailed;
}

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && dir[0] ? std::string(dir) : std::string("/tmp");
}

bool environmentFlag(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace kv::platform
