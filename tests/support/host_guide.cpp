// Reads the notification table of the host guide: a Markdown table whose header row names a
// "name" and a "thread" column, one row per notification with its name in backticks.
#include "support/host_guide.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace test_support {
namespace {

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(row);
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return out;
}

}  // namespace

std::string documentedThread(std::string_view notificationName) {
  std::ifstream guide(TESSARYN_HOST_GUIDE);
  // The guide names a notification by its member, the last part of its string.
  const auto member = notificationName.substr(notificationName.rfind('.') + 1);
  // Appended piece by piece: g++ 12 misreads `"`" + std::string&&` as an overlapping copy.
  std::string wanted = "`";
  wanted += member;
  wanted += '`';
  std::string line;
  std::ptrdiff_t nameColumn = -1;
  std::ptrdiff_t threadColumn = -1;
  while (std::getline(guide, line)) {
    if (!line.starts_with("|")) {
      nameColumn = threadColumn = -1;
      continue;
    }
    const auto row = cells(line);
    if (nameColumn < 0) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] == "name") nameColumn = static_cast<std::ptrdiff_t>(i);
        if (row[i] == "thread") threadColumn = static_cast<std::ptrdiff_t>(i);
      }
      if (threadColumn < 0) nameColumn = -1;
      continue;
    }
    const auto column = static_cast<std::size_t>(threadColumn);
    if (row.size() <= column || row[static_cast<std::size_t>(nameColumn)] != wanted) continue;
    return row[column].substr(0, row[column].find(' '));
  }
  return {};
}

std::string observedThread(bool onMainThread) { return onMainThread ? "main" : "parsing"; }

}  // namespace test_support
