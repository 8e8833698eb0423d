// Outside programs through posix_spawnp: the PATH search of execvp, and a
// child that leaves through _exit when its exec fails, so that nothing of
// this process's own exit path (buffers, exit hooks) runs twice.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process.h"

extern char** environ;

namespace kv::platform {

ProgramResult runAndWait(const char* const* argv, Handle output) {
  if (!argv || !argv[0] || !argv[0][0]) return ProgramResult::kNotRunnable;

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
  pid_t waited;
  // The break handler is installed without SA_RESTART, so a break during the
  // wait interrupts waitpid; the program is still running and is waited for.
  do waited = waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited != child) return ProgramResult::kFailed;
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

}  // namespace kv::platform
