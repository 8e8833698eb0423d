// Runs the built kv binary for end-to-end tests: in a given directory, with
// given arguments, standard input and environment, and captures standard
// output, standard error and the exit code byte for byte.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kvtest {

struct KvResult {
  std::string out;
  std::string err;
  int code = -1;  // exit code, or 128 + signal number
};

struct KvRun {
  std::vector<std::string> args;
  std::string cwd = ".";
  // Standard input: a file path, or empty for /dev/null (a character device,
  // which kv treats like a terminal). stdinData, when set, is fed through a pipe.
  std::string stdinPath;
  const std::string* stdinData = nullptr;
  std::map<std::string, std::string> env;  // added to / overriding the environment
  bool asNobody = false;                   // run as uid/gid 65534
  std::vector<unsigned> nobodyGroups;      // the supplementary groups of that run (none by default)
  bool noTty = true;                       // start in a new session without a controlling terminal
};

KvResult runKv(const KvRun& run);

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

std::string readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);

// `s` as one word of a POSIX shell command line: in single quotes, with
// each quote inside written as '\''.
std::string shellQuote(const std::string& s);

// `out` without its "Time elapsed" line: the one line of the statistics
// report that two runs of the same command need not share.
std::string withoutElapsedLine(const std::string& out);

}  // namespace kvtest
