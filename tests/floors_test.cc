// The folders of src/ are floors: each includes only the floors below it, so
// the picture of who includes whom has no circle and nothing reaches up. The
// platform is at the bottom, then the run-wide records (core), the pattern
// compiler, reporting, files, the search engine, the screen, and the spine
// (driver) on top, which nobody includes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

int floorOf(const std::string& folder) {
  static const std::vector<std::string> order = {"platform", "core",   "pattern", "report",
                                                 "files",    "search", "screen",  "driver"};
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] == folder) return int(i);
  return -1;
}

TEST(FloorsTest, EveryFolderIncludesOnlyTheFloorsBelowIt) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(KV_SOURCE_DIR) / "src";
  const std::regex include(R"(^\s*#\s*include\s+"([^/"]+)/[^"]+")");
  int files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    const std::string folder = fs::relative(e.path(), src).begin()->string();
    const int own = floorOf(folder);
    ASSERT_GE(own, 0) << "a folder of src/ that has no floor: " << folder;
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1].str();
      if (target == folder) continue;
      const int other = floorOf(target);
      EXPECT_GE(other, 0) << e.path() << " includes a folder that has no floor: " << line;
      EXPECT_LT(other, own) << e.path() << " reaches up: " << line;
    }
  }
  EXPECT_GT(files, 100);
}

}  // namespace
