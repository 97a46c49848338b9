// Splits the bytes of a trace file into the texts of its lines: each line is
// "hh:mm:ss.mmm <text>" ending in CR LF; the time stamp and the blank are cut
// off. Header-only.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

// The text of every whole line of `file_bytes`, in order. A line without
// the 13-character stamp prefix is kept as it stands.
inline std::vector<std::string> trace_texts(const std::string& file_bytes) {
  std::vector<std::string> texts;
  size_t start = 0;
  for (;;) {
    size_t end = file_bytes.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string line = file_bytes.substr(start, end - start);
    texts.push_back(line.size() >= 13 && line[2] == ':' && line[12] == ' ' ? line.substr(13)
                                                                          : line);
    start = end + 2;
  }
  return texts;
}

}  // namespace qxtest
