// Captures what the process-wide logger writes while in scope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace kvr::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { SetLogSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines without their "YYYY/MM/DD HH:MM:SS " prefix and newline.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::string line : lines_) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kvr::testing
