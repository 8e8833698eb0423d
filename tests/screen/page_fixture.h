// A headless Screen over one real file: the file is opened and searched the
// way the main loop does it, up to a chosen match, so that tests compose the
// page, scroll and toggle, and read back the cells of the virtual screen.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "core/tables.h"
#include "files/output_file.h"
#include "pattern/pattern_table.h"
#include "platform/files.h"
#include "screen/screen.h"
#include "screen/text_page.h"
#include "screen/text_window.h"
#include "search/matcher_setup.h"
#include "search/search_context.h"
#include "support/headless_video.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kvtest {

class PageFixture : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    kv::applyDefaults(kv::settings);
    kv::settings.trackPosition = 1;
  }

  void TearDown() override {
    if (input_ != kv::platform::kNoHandle) kv::platform::closeFile(input_);
    if (output_) output_->releaseHandles();
    RunTest::TearDown();
  }

  // A screen of rows x columns with one status row (the "Searching" line),
  // after the settings are final (tables are built from them).
  void screen(uint16_t rows = 25, uint16_t columns = 80) {
    kv::buildFoldTable(kv::foldTable, kv::settings.caseSensitive != 0);
    kv::buildTabWidths(kv::tabWidths, kv::settings.tabSize);
    video_ = std::make_unique<HeadlessVideo>(rows, columns);
    installer_ = std::make_unique<VideoInstaller>(*video_);
    ASSERT_TRUE(video_->takeOver(rows, columns, false));
    screen_ = std::make_unique<kv::Screen>();
    kv::initScreen(*screen_, rows, columns, video_->cells(), "TITLE");
    screen_->statusRows = 1;
  }

  // Compiles find strings as they follow the lone "/".
  void strings(const std::vector<std::string>& args) {
    std::vector<std::string> all{"kv"};
    all.insert(all.end(), args.begin(), args.end());
    kv::compilePatterns(all, 1);
    kv::prepareMatchers(kv::patternTable);
  }

  void openFile(const std::string& bytes) {
    dir_.write("f.txt", bytes);
    file_.path = dir_.file("f.txt");
    file_.size = bytes.size();
    input_ = kv::platform::openRead(dir_.file("f.txt").c_str());
    ASSERT_NE(input_, kv::platform::kNoHandle);
    output_ = std::make_unique<kv::OutputFile>();
    output_->file = &file_;
    context_ = std::make_unique<kv::SearchContext>();
    output_->construct(input_);
    kv::openContext(*context_, input_, *output_);
    column_.reset();
    kv::attachScreen(*screen_, context_.get(), output_.get(), &column_, &file_);
    kv::readBlock(*context_);
  }

  // The next match, handed over, with its column, reading on block by block.
  bool nextMatch() {
    while (!kv::findNext(*context_)) {
      if (context_->lastBlock) return false;
      kv::endBlock(*context_);
      kv::readBlock(*context_);
    }
    kv::handOver(*context_);
    kv::matchColumn(column_, *output_, *context_);
    return true;
  }
  void skip() { kv::advance(*context_, 0); }

  // Strings, file, first match, page.
  void compose(const std::vector<std::string>& args, const std::string& bytes) {
    strings(args);
    openFile(bytes);
    ASSERT_TRUE(nextMatch());
    kv::composePage(*screen_);
  }

  std::string row(int r) const { return video_->trimmedRowText(r); }
  uint8_t attr(int column, int r) const { return video_->attributeAt(column, r); }
  // The screen row whose text is `text`, or -1.
  int rowOf(const std::string& text) const {
    for (int r = 0; r < video_->rows(); ++r)
      if (row(r) == text) return r;
    return -1;
  }

  TempDir dir_;
  std::unique_ptr<HeadlessVideo> video_;
  std::unique_ptr<VideoInstaller> installer_;
  kv::CurrentFile file_;  // the file in progress: the text window reads its size
  std::unique_ptr<kv::Screen> screen_;
  std::unique_ptr<kv::OutputFile> output_;
  kv::MatchColumn column_;  // the match column, beside the writer as in a run
  std::unique_ptr<kv::SearchContext> context_;
  kv::platform::Handle input_ = kv::platform::kNoHandle;
};

// Lines "line 00001" to "line N", 11 bytes each with the line feed; line
// `matchLine` ends in " here" instead.
inline std::string numberedLines(int n, int matchLine) {
  std::string s;
  char buf[32];
  for (int i = 1; i <= n; ++i) {
    snprintf(buf, sizeof buf, "line %05d%s\n", i, i == matchLine ? " here" : "");
    s += buf;
  }
  return s;
}
inline std::string lineText(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "line %05d", i);
  return buf;
}

}  // namespace kvtest
