// Defaults saved by the real binary with /d and used by the next runs: the
// record's bytes, a later search that is case-sensitive with regular
// expressions, and help page 2 on a terminal (a private tmux server) showing
// the saved options text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

using kvtest::shellQuote;

constexpr char kMenuEnd[] =
    "      7 for examples        8 for program info       any other key to exit";

class SavedDefaultsTmuxTest : public ::testing::Test {
 protected:
  // PATH holds only an empty directory, so no other configuration file is found.
  void SetUp() override { ASSERT_EQ(mkdir(d_.file("bin").c_str(), 0777), 0); }

  KvResult run(const std::vector<std::string>& args) {
    KvRun r;
    r.args = args;
    r.cwd = d_.path();
    r.env["PATH"] = d_.file("bin");
    return kvtest::runKv(r);
  }

  bool waitForFile(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (d_.exists(name) && !d_.read(name).empty() && d_.read(name).back() == '\n') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir d_;
};

TEST_F(SavedDefaultsTmuxTest, SlashDSlashCSlashXMakeLaterRunsCaseSensitiveExpressions) {
  d_.write("X.TXT", "Foo\nfoo\nfoooo\nfx\n");
  // Without a terminal the viewer cannot ask; the settings are still saved
  // as the last step of the fatal exit.
  KvResult saving = run({"/d", "/c", "/x", "x.txt", "/", "fo+"});
  EXPECT_EQ(saving.code, 255);
  const std::string saved = "Settings saved as default\n";
  ASSERT_GE(saving.err.size(), saved.size());
  EXPECT_EQ(saving.err.substr(saving.err.size() - saved.size()), saved);
  EXPECT_EQ(d_.read("X.TXT"), "Foo\nfoo\nfoooo\nfx\n");

  std::string cfg = d_.read("KALVORIN.CFG");
  ASSERT_EQ(cfg.size(), 619u);
  EXPECT_EQ(cfg[0x015], 1) << "caseSensitive";
  EXPECT_EQ(cfg[0x016], 0) << "saveDefaults";
  EXPECT_EQ(cfg[0x077], 1) << "regex";
  // The emptied /d argument leaves a leading space; the text ends with the
  // separating space, one more space and the terminator.
  EXPECT_EQ(cfg.substr(0x1EB, 9), std::string(" /c /x  \0", 9));

  // Case-insensitive literal search would find nothing ("fo+" is not in the
  // text); a case-insensitive expression would also find "Foo".
  KvResult later = run({"/o$", "X.TXT", "/", "fo+"});
  EXPECT_EQ(later.out, "foofoooo");
  EXPECT_EQ(later.err, "");

  kvtest::Tmux tmux;
  std::string command = "PATH=" + shellQuote(d_.file("bin")) + " " + shellQuote(KV_BINARY) +
                        "; echo rc=$? > " + shellQuote(d_.file("done")) + "; exec sleep 600";
  ASSERT_TRUE(tmux.start(command, 50, 100, {}, d_.path()));
  ASSERT_TRUE(tmux.waitFor("Usage: kv")) << tmux.capture();
  ASSERT_TRUE(tmux.waitFor(kMenuEnd)) << tmux.capture();
  tmux.sendKeys("2");
  ASSERT_TRUE(tmux.waitFor("default options:")) << tmux.capture();
  ASSERT_TRUE(tmux.waitFor("default options:  /c /x\n\nPress 1 for argument syntax"))
      << tmux.capture();
  tmux.sendKeys("9");
  ASSERT_TRUE(waitForFile("done")) << tmux.capture();
  EXPECT_EQ(d_.read("done"), "rc=255\n");
}

}  // namespace
