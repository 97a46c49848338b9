// Splits the bytes of a trace file into the texts of its lines: each line is
// "hh:mm:ss.mmm <text>" ending in CR LF; the time stamp and the blank are cut
// off. Header-only.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

// The text of every line of `file_bytes`, in order, without its time stamp,
// its blank and its CR LF. A line of another shape (no stamp, or a stamp with
// a non-digit where a digit belongs) is kept whole behind a "?", so that a
// comparison shows it.
inline std::vector<std::string> trace_texts(const std::string& file_bytes) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < file_bytes.size()) {
    size_t end = file_bytes.find("\r\n", at);
    std::string line =
        file_bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? file_bytes.size() : end + 2;
    bool stamped = line.size() >= 13 && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
                   line[12] == ' ';
    for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
      stamped = stamped && line[i] >= '0' && line[i] <= '9';
    }
    texts.push_back(stamped ? line.substr(13) : "?" + line);
  }
  return texts;
}

}  // namespace qxtest
