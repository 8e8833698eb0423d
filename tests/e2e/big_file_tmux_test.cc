// The viewer on a file of more than 2 GiB (sparse, so it costs no disk):
// scrolling on past what the search has read takes the text from the file
// at the offsets that follow the match, however many blocks came before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

using kvtest::shellQuote;

// 1,000 lines of 80 bytes: "<word> NNNNNN " and 66 letters.
std::string lines(const char* word, char letter) {
  std::string text;
  char number[16];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(number, sizeof number, "%06d", i);
    text += std::string(word) + " " + number + " " + std::string(66, letter) + "\n";
  }
  return text;
}

bool writeAt(int fd, off_t at, const std::string& bytes) {
  return pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size());
}

TEST(BigFileTmuxTest, ScrollingPastTheSearchedBlocksOfAFileBeyondTwoGigabytes) {
  TempDir dir;
  // The match lies in the 65,540th block of 32,768 bytes, 200 bytes before
  // its end; other lines lie 131,072 bytes into the file, where a block
  // count kept in 16 bits would place the text after the match.
  const off_t match = (off_t(1) << 31) + 32768 * 3 + 32568;
  const int fd = open(dir.file("W.DAT").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t(1) << 31) + (off_t(4) << 20)), 0);
  ASSERT_TRUE(writeAt(fd, 131072, lines("wrong", 'w')));
  ASSERT_TRUE(writeAt(fd, match, "the foo here\n" + lines("right", 'r')));
  ASSERT_EQ(close(fd), 0);

  dir.write("run.sh", "cd " + shellQuote(dir.path()) + " || exit 99\n" + shellQuote(KV_BINARY) +
                          " /q W.DAT / foo\necho \"EXIT=$?\"\n");
  Tmux tmux;
  ASSERT_TRUE(tmux.start("sh " + shellQuote(dir.file("run.sh")) + "; exec sleep 600", 200, 80,
                         {"TERM=tmux-256color"}));
  // The line of the match began 2 GiB earlier: its column is unknown.
  ASSERT_TRUE(tmux.waitFor(" W.DAT 100% Row 1001 Col 0", 60000)) << tmux.capture();
  // Each page holds 198 text rows: the third one ends with line 790.
  const char* pageEnds[] = {"right 000394", "right 000592", "right 000790"};
  for (const char* end : pageEnds) {
    tmux.sendKey("PageDown");
    ASSERT_TRUE(tmux.waitFor(end)) << end << "\n" << tmux.capture();
    EXPECT_EQ(tmux.capture().find("wrong"), std::string::npos) << tmux.capture();
  }
  tmux.sendKeys("n");
  ASSERT_TRUE(tmux.waitFor("EXIT=")) << tmux.capture();
}

}  // namespace
