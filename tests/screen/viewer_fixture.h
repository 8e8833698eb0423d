// A headless viewer for tests: an 80x25 (or other) headless screen, scripted
// keys on a clock that moves as the keys are read, and one real file opened
// the way the main loop opens it, with the search run up to a match. Tests
// then compose the page and ask the viewer, and read back video memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/current_file.h"
#include "core/globals.h"
#include "core/settings_record.h"
#include "core/tables.h"
#include "files/output_file.h"
#include "pattern/pattern_table.h"
#include "pattern/replacement.h"
#include "platform/files.h"
#include "screen/screen.h"
#include "screen/status_line.h"
#include "screen/text_page.h"
#include "screen/viewer.h"
#include "search/matcher_setup.h"
#include "search/search_context.h"
#include "support/headless.h"
#include "support/headless_video.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kvtest {

// Scripted keys, each read `ticks` after the one before on the clock it
// drives. An exhausted script acts like the break key, so that a loop that
// asks for more keys than the test gave ends instead of waiting (the test
// sees misses() > 0).
// What the screen showed when a key was read.
struct Shown {
  std::vector<std::string> rows;          // trailing blanks dropped
  std::vector<kv::platform::Cell> cells;  // all of video memory
  uint16_t columns = 0;
  uint16_t statusRows = 0;
  uint8_t attr(int column, int row) const {
    return kv::platform::cellAttribute(cells[size_t(row) * columns + size_t(column)]);
  }
};

class TimedKeyboard : public ScriptedKeyboard {
 public:
  explicit TimedKeyboard(SettableClock& clock) : clock_(clock) {}
  // Snapshots of `video` at every key read (also at a read past the script).
  void watch(HeadlessVideo* video, const kv::Screen* screen) {
    video_ = video;
    screen_ = screen;
  }
  std::vector<Shown> shown;
  void press(Key key, uint32_t ticksBefore = 1) {
    push(key);
    gaps_.push_back(ticksBefore);
  }
  void typeText(const std::string& text) {
    for (unsigned char c : text) press(charKey(c));
  }
  // The terminal is resized to rows x columns, and the wait then ends with
  // the resize key, as on a real terminal.
  void pressResize(uint16_t rows, uint16_t columns) {
    press(kv::platform::kResizeKey);
    resizes_.push_back({rows, columns});
  }
  Key readKey() override {
    if (video_) {
      Shown snap;
      for (int r = 0; r < video_->rows(); ++r) snap.rows.push_back(video_->trimmedRowText(r));
      snap.cells.assign(video_->cells(),
                        video_->cells() + size_t(video_->rows()) * video_->columns());
      snap.columns = video_->columns();
      snap.statusRows = screen_ ? screen_->statusRows : 0;
      shown.push_back(std::move(snap));
    }
    if (keysLeft() == 0) {
      kv::RunState = kv::kRunAbort;
      return ScriptedKeyboard::readKey();
    }
    clock_.advance(gaps_.front());
    gaps_.pop_front();
    Key key = ScriptedKeyboard::readKey();
    if (key == kv::platform::kResizeKey && video_ && !resizes_.empty()) {
      video_->resizeTerminal(resizes_.front().rows, resizes_.front().columns);
      resizes_.pop_front();
    }
    return key;
  }

 private:
  SettableClock& clock_;
  std::deque<uint32_t> gaps_;
  std::deque<kv::platform::ScreenSize> resizes_;
  HeadlessVideo* video_ = nullptr;
  const kv::Screen* screen_ = nullptr;
};

class ViewerFixture : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    setUpScreen(25, 80);
  }

  void setUpScreen(uint16_t rows, uint16_t columns) {
    kv::resetGlobals();
    kv::applyDefaults(kv::settings);
    kv::settings.trackPosition = 1;
    kv::buildFoldTable(kv::foldTable, false);
    kv::buildTabWidths(kv::tabWidths, kv::settings.tabSize);
    video_ = std::make_unique<HeadlessVideo>(rows, columns);
    videoInstaller_ = std::make_unique<VideoInstaller>(*video_);
    // The screen follows the terminal's size, as in the default text mode.
    ASSERT_TRUE(video_->takeOver(rows, columns, false, true));
    screen_ = std::make_unique<kv::Screen>();
    kv::initScreen(*screen_, rows, columns, video_->cells(), "TITLE");
    // The file in progress, as a new run starts it; the screen shows it
    // before a file is opened too (the "Searching" line alone).
    file_ = std::make_unique<kv::CurrentFile>();
    screen_->file = file_.get();
    viewer_ = std::make_unique<kv::Viewer>();
    kv::constructViewer(*viewer_, screen_.get());
    keys_.watch(video_.get(), screen_.get());
  }

  void TearDown() override {
    if (input_ != kv::platform::kNoHandle) kv::platform::closeFile(input_);
    if (output_) output_->releaseHandles();
    RunTest::TearDown();
  }

  // Compiles the strings as they follow the lone "/" on a command line.
  void strings(const std::vector<std::string>& args) {
    std::vector<std::string> all{"kv"};
    all.insert(all.end(), args.begin(), args.end());
    kv::compilePatterns(all, 1);
    kv::prepareMatchers(kv::patternTable);
  }

  // Opens `bytes` as the file `name` (the current path) and reads its first
  // block, as the main loop does.
  void openFile(const std::string& name, const std::string& bytes) {
    dir_.write(name, bytes);
    file_->path = name;
    file_->size = bytes.size();
    input_ = kv::platform::openRead(dir_.file(name).c_str());
    ASSERT_NE(input_, kv::platform::kNoHandle);
    output_ = std::make_unique<kv::OutputFile>();
    output_->file = file_.get();
    context_ = std::make_unique<kv::SearchContext>();
    output_->construct(input_);
    kv::openContext(*context_, input_, *output_);
    column_.reset();
    kv::attachScreen(*screen_, context_.get(), output_.get(), &column_, file_.get());
    kv::showSearching(*viewer_, bytes.size());
    kv::readBlock(*context_);
    kv::advanceProgress(*viewer_);
  }

  // The next match, handed over, with its column and replacement.
  bool nextMatch() {
    if (!kv::findNext(*context_)) return false;
    kv::handOver(*context_);
    kv::matchColumn(column_, *output_, *context_);
    const kv::PatternEntry& entry = *context_->matchEntry;
    replacement_ = entry.replaceSource ? kv::expandReplacement(entry, context_->matchParts(),
                                                               context_->at(context_->matchPos),
                                                               context_->expansion)
                                       : kv::ExpandedReplacement{nullptr, 0};
    return true;
  }

  // Skips the current match without replacing it.
  void skip() { kv::advance(*context_, 0); }

  // Composes the page and runs the key loop on the scripted keys.
  int ask() {
    kv::composePage(*screen_);
    return kv::askUser(*viewer_, *context_, *output_, replacement_);
  }

  void press(Key key, uint32_t ticksBefore = 1) { keys_.press(key, ticksBefore); }
  void press(char c) { keys_.press(charKey(uint8_t(c))); }
  void pressResize(uint16_t rows, uint16_t columns) { keys_.pressResize(rows, columns); }
  void pressScan(uint8_t scan, uint32_t ticksBefore = 1) {
    keys_.press(scanKey(scan), ticksBefore);
  }
  void type(const std::string& text) { keys_.typeText(text); }

  std::string row(int r) const { return video_->trimmedRowText(r); }
  uint8_t attr(int column, int r) const { return video_->attributeAt(column, r); }
  int rows() const { return video_->rows(); }
  // The attributes of a run of cells as hex pairs.
  std::string attrs(int r, int from, int count) const {
    std::string s;
    for (int i = 0; i < count; ++i) {
      char buf[4];
      snprintf(buf, sizeof buf, "%02X ", attr(from + i, r));
      s += buf;
    }
    return s;
  }

  TempDir dir_;
  SettableClock clock_{1000};
  ClockInstaller clockInstaller_{&clock_};
  TimedKeyboard keys_{clock_};
  KeyboardInstaller keyboardInstaller_{&keys_};
  std::unique_ptr<HeadlessVideo> video_;
  std::unique_ptr<VideoInstaller> videoInstaller_;
  std::unique_ptr<kv::CurrentFile> file_;  // the file in progress, which the screen and viewer show
  std::unique_ptr<kv::Screen> screen_;
  std::unique_ptr<kv::Viewer> viewer_;
  std::unique_ptr<kv::OutputFile> output_;
  kv::MatchColumn column_;  // the match column, beside the writer as in a run
  std::unique_ptr<kv::SearchContext> context_;
  kv::platform::Handle input_ = kv::platform::kNoHandle;
  kv::ExpandedReplacement replacement_{nullptr, 0};
};

// Lines "line 1\n" to "line N\n".
inline std::string numberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

}  // namespace kvtest
