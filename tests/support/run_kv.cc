/*
 * Runs the binary at KV_BINARY in a forked child and collects its output, with helpers for
 * temporary directories and byte-exact files. runKv makes the pipes before the fork; the child
 * sets up input, directory, environment and identity, then calls execv, while the parent hands its
 * pipe ends to drain and reaps the child afterwards. A child that fails before the program starts
 * exits with 250 to 253, which arrives in KvResult::code like any other exit code.
 */
#include "support/run_kv.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kvtest {

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  // mkdtemp creates the directory with mode 0700, which would shut out a run with asNobody set.
  chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  writeFileBytes(file(name), bytes);
}
std::string TempDir::read(const std::string& name) const { return readFileBytes(file(name)); }

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

std::string withoutElapsedLine(const std::string& out) {
  std::string kept;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    end = end == std::string::npos ? out.size() : end + 1;
    // 12 is the length of "Time elapsed"; a last line without a newline is handled like the
    // others.
    if (out.compare(from, 12, "Time elapsed") != 0) kept.append(out, from, end - from);
    from = end;
  }
  return kept;
}

bool TempDir::exists(const std::string& name) const {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(file(name).c_str(), &st) == 0;
}

namespace {

// Serves all pipes from one poll loop, because reading one to its end first could leave the child
// blocked on another that is full.
void drain(int outFd, int errFd, int inFd, const std::string* input, KvResult* r) {
  size_t inPos = 0;
  bool outOpen = true, errOpen = true;
  if (inFd >= 0 && (!input || input->empty())) {
    close(inFd);
    inFd = -1;
  }
  while (outOpen || errOpen || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outOpen) {
      fds[n] = {outFd, POLLIN, 0};
      iOut = n++;
    }
    if (errOpen) {
      fds[n] = {errFd, POLLIN, 0};
      iErr = n++;
    }
    if (inFd >= 0) {
      fds[n] = {inFd, POLLOUT, 0};
      iIn = n++;
    }
    // A minute without any event, or a poll error, ends the loop and keeps what was read so far.
    if (poll(fds, nfds_t(n), 60000) <= 0) break;
    char buf[65536];
    // Any event leads to a read, POLLHUP included: leftover data comes first, then 0 marks the
    // end.
    if (iOut >= 0 && fds[iOut].revents) {
      ssize_t k = read(outFd, buf, sizeof buf);
      if (k <= 0)
        outOpen = false;
      else
        r->out.append(buf, size_t(k));
    }
    if (iErr >= 0 && fds[iErr].revents) {
      ssize_t k = read(errFd, buf, sizeof buf);
      if (k <= 0)
        errOpen = false;
      else
        r->err.append(buf, size_t(k));
    }
    if (iIn >= 0 && fds[iIn].revents) {
      // The child has closed its standard input, so the rest of the input is dropped.
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        close(inFd);
        inFd = -1;
        continue;
      }
      ssize_t k =
          write(inFd, input->data() + inPos, std::min<size_t>(65536, input->size() - inPos));
      if (k <= 0) {
        close(inFd);
        inFd = -1;
        continue;
      }
      inPos += size_t(k);
      // Closing the write end is what lets the child see end of file.
      if (inPos == input->size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
}

}  // namespace

KvResult runKv(const KvRun& run) {
  KvResult r;
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // With O_CLOEXEC the spare descriptors vanish at execv; the dup2 copies on 0 to 2 stay open.
  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (run.stdinData && pipe2(inPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Writing to a child that no longer reads must fail with EPIPE in drain, not kill the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (run.noTty) setsid();
    // Opened before chdir, so a relative stdinPath is resolved against the test's directory, not
    // run.cwd.
    int in;
    if (run.stdinData)
      in = inPipe[0];
    else
      in = open(run.stdinPath.empty() ? "/dev/null" : run.stdinPath.c_str(), O_RDONLY);
    if (in < 0) _exit(250);
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (chdir(run.cwd.c_str()) != 0) _exit(251);
    for (auto& [k, v] : run.env) setenv(k.c_str(), v.c_str(), 1);
    if (run.asNobody) {
      std::vector<gid_t> groups(run.nobodyGroups.begin(), run.nobodyGroups.end());
      // The user id goes last: after setuid the process may no longer change its groups.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(252);
    }
    // An ignored signal stays ignored across execv, so the default is restored for the program.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    std::string bin = KV_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = run.args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(253);
  }
  // While the parent held these write ends, drain would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (run.stdinData) close(inPipe[0]);
  drain(outPipe[0], errPipe[0], run.stdinData ? inPipe[1] : -1, run.stdinData, &r);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace kvtest
