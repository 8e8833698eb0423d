// Fixture for the changed-file writer's tests: fresh globals, a transfer
// buffer, an empty pattern table, and input files in a temporary directory
// opened through the platform layer as the file set would open them.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/current_file.h"
#include "core/globals.h"
#include "files/commit_names.h"
#include "files/output_file.h"
#include "pattern/pattern_table.h"
#include "platform/files.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kvtest {

class WriterTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    std::fill(std::begin(out_.transferBuffer), std::end(out_.transferBuffer), uint8_t(0xEE));
    out_.file = &file_;
    std::memcpy(kv::settings.backupExt, ".BAK", 5);
    std::memcpy(kv::settings.newExt, ".NEW", 5);
  }
  void TearDown() override {
    out_.releaseHandles();
    if (input_ != kv::platform::kNoHandle) kv::platform::closeFile(input_);
    input_ = kv::platform::kNoHandle;
    if (pipeWrite_ >= 0) close(pipeWrite_);
    pipeWrite_ = -1;
    RunTest::TearDown();
  }

  // Writes `bytes` to `name`, opens it as the file in progress and constructs
  // the writer on it.
  void openFile(const std::string& name, const std::string& bytes) {
    dir_.write(name, bytes);
    file_.path = dir_.file(name);
    input_ = kv::platform::openRead(file_.path.c_str());
    ASSERT_NE(input_, kv::platform::kNoHandle);
    out_.construct(input_);
  }

  // The writer on a pipe that cannot be read again, with `name` (holding
  // `bytes`) as the file's path: what a redirected standard input looks like
  // to the writer.
  void openPipe(const std::string& name, const std::string& bytes) {
    dir_.write(name, bytes);
    file_.path = dir_.file(name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    input_ = fds[0];
    pipeWrite_ = fds[1];
    out_.construct(input_);
  }

  void append(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    out_.append(p, p + s.size());
  }

  // The whole output stream as the writer gives it back.
  std::string stream() {
    std::string s(out_.streamOffset, '\0');
    size_t got = out_.readBack(0, reinterpret_cast<uint8_t*>(s.data()), s.size());
    s.resize(got);
    return s;
  }

  // Names in the directory (or its subdirectory `sub`) that look like the
  // writer's temporary files.
  std::vector<std::string> tempFiles() const { return tempFilesIn(""); }
  std::vector<std::string> tempFilesIn(const std::string& sub) const {
    std::vector<std::string> found;
    if (DIR* d = opendir((sub.empty() ? dir_.path() : dir_.file(sub)).c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("TMP", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".$$$")
          found.push_back(n);
      }
      closedir(d);
    }
    return found;
  }

  // Where an open handle's file lives, as the system names it.
  static std::string hostPathOf(int handle) {
    char buf[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(handle)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

  // Checks row and the ring against the stream `model`: every one of the last
  // 32 line starts that lies after the oldest held byte must be known and
  // right, and none before it may be claimed.
  void checkLines(const std::string& model) {
    uint64_t lines = 1;
    std::vector<uint64_t> starts{0, 0};  // starts[n] = offset where line n begins
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i] == '\n') {
        ++lines;
        starts.push_back(i + 1);
      }
    ASSERT_EQ(out_.row, lines);
    ASSERT_EQ(out_.streamOffset, model.size());
    const uint64_t oldest = out_.offsetOf(out_.validStart);
    for (uint64_t r = lines >= 32 ? lines - 31 : 1; r <= lines; ++r) {
      kv::BufferPos p = out_.lineRing[r % kv::kLineRingSize];
      if (p != kv::kNoPos) {
        ASSERT_EQ(out_.offsetOf(p), starts[r]) << "line " << r;
      } else {
        ASSERT_LE(starts[r], oldest) << "line " << r << " start not kept";
      }
    }
  }

  TempDir dir_;
  kv::CurrentFile file_;  // the file in progress, which the writer reads and names
  kv::OutputFile out_;
  kv::platform::Handle input_ = kv::platform::kNoHandle;
  int pipeWrite_ = -1;
};

// Random text with a line feed about every `lineEvery` bytes.
inline std::string randomText(std::mt19937& rng, size_t n, int lineEvery = 40) {
  std::string s(n, '\0');
  std::uniform_int_distribution<int> byte(0, 255), lf(0, lineEvery - 1);
  for (char& c : s) {
    int b = byte(rng);
    c = lf(rng) == 0 ? '\n' : char(b == '\n' ? 'x' : b);
  }
  return s;
}

}  // namespace kvtest
