// A Video for tests: video memory in plain memory, no terminal. Tests read
// back what the program wrote (text of a row, attribute of a cell), what the
// last refresh showed, and how often each service was called. Install it with
// VideoInstaller for the length of a test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video.h"

namespace kvtest {

class HeadlessVideo : public kv::platform::Video {
 public:
  // A terminal of the given size; `present` false acts as no terminal at all.
  explicit HeadlessVideo(uint16_t terminalRows = 25, uint16_t terminalColumns = 80,
                         bool present = true);

  bool present() override { return present_; }
  kv::platform::ScreenSize terminalSize() override;
  bool takeOver(uint16_t rows, uint16_t columns, bool monochrome,
                bool followTerminal = false) override;
  bool resizePending() override;
  bool resizeToTerminal() override;
  bool taken() override { return taken_; }
  kv::platform::Cell* cells() override { return cells_.empty() ? nullptr : cells_.data(); }
  uint16_t rows() override { return rows_; }
  uint16_t columns() override { return columns_; }
  void hideCursor() override { cursorVisible_ = false; }
  void refresh(bool force) override;
  void release() override;
  void releaseKeepingScreen() override;
  void retake() override;

  // The terminal changes size, as a resize would.
  void resizeTerminal(uint16_t rows, uint16_t columns);
  bool followsTerminal() const { return follow_; }
  int resizeCount() const { return resizeCount_; }  // resizeToTerminal calls that resized

  // Video memory as the program left it: the characters of a row as code
  // page 437 bytes, one per column ('?' for a character that has no code page
  // 437 glyph), and one cell's character as that byte and its attribute.
  std::string rowText(int row) const;
  // The same row with trailing blanks dropped.
  std::string trimmedRowText(int row) const;
  uint8_t characterAt(int column, int row) const;
  uint8_t attributeAt(int column, int row) const;
  // The row as the terminal shows it, in UTF-8: each character once (a wide
  // one covers two columns), its combining marks after it; trailing blanks
  // dropped.
  std::string rowUtf8(int row) const;
  // One cell as stored: its Unicode character and the whole cell.
  char32_t unicodeAt(int column, int row) const;
  kv::platform::Cell cell(int column, int row) const;

  // What the last refresh showed (empty before the first).
  std::string shownRowText(int row) const;
  uint8_t shownAttributeAt(int column, int row) const;

  bool monochrome() const { return monochrome_; }
  bool cursorVisible() const { return cursorVisible_; }

  int refreshCount() const { return refreshCount_; }
  int forcedRefreshCount() const { return forcedRefreshCount_; }
  int takeOverCount() const { return takeOverCount_; }
  int releaseCount() const { return releaseCount_; }  // releases that gave the terminal back
  int keepScreenCount() const { return keepScreenCount_; }
  int retakeCount() const { return retakeCount_; }
  // The rows that releaseKeepingScreen left on the user's screen.
  const std::vector<std::string>& keptRows() const { return keptRows_; }

 private:
  kv::platform::Cell cellAt(const std::vector<kv::platform::Cell>& cells, int column,
                            int row) const;

  bool present_;
  kv::platform::ScreenSize terminal_;
  bool taken_ = false;
  bool monochrome_ = false;
  bool follow_ = false;
  int resizeCount_ = 0;
  uint16_t rows_ = 0;
  uint16_t columns_ = 0;
  std::vector<kv::platform::Cell> cells_;
  std::vector<kv::platform::Cell> shown_;
  bool cursorVisible_ = true;
  int refreshCount_ = 0;
  int forcedRefreshCount_ = 0;
  int takeOverCount_ = 0;
  int releaseCount_ = 0;
  int keepScreenCount_ = 0;
  int retakeCount_ = 0;
  std::vector<std::string> keptRows_;
};

// The code page 437 byte whose glyph the character is ('?' when there is
// none; the blank for U+0020, which byte 0 shows too), and the bytes of a run
// of cells read so.
char glyphByte(char32_t character);
std::string glyphText(const kv::platform::Cell* from, const kv::platform::Cell* to);

// Installs a video for the life of the object, then puts the terminal's back.
class VideoInstaller {
 public:
  explicit VideoInstaller(kv::platform::Video& video) { kv::platform::setVideo(&video); }
  ~VideoInstaller() { kv::platform::setVideo(nullptr); }
  VideoInstaller(const VideoInstaller&) = delete;
  VideoInstaller& operator=(const VideoInstaller&) = delete;
};

}  // namespace kvtest
