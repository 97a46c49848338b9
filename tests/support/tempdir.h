// TempDir: a private scratch directory under /tmp, removed with everything
// in it when the object is destroyed.
#pragma once

#include <string>

namespace qxtest {

class TempDir {
 public:
  // Creates /tmp/qxtest.XXXXXX. Check valid(); path() is "" on failure.
  TempDir();
  // Removes the directory recursively; errors are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool valid() const { return !path_.empty(); }
  // Absolute path of the directory (no trailing slash).
  const std::string& path() const { return path_; }
  // path() + "/" + name; `name` may contain subdirectories.
  std::string file(const std::string& name) const;

  // Writes `content` byte for byte to `name` (relative to path()), creating
  // parent directories and replacing any existing file. Returns the full
  // path, or "" on failure.
  std::string write_file(const std::string& name,
                         const std::string& content) const;
  // Returns the exact bytes of `name` (relative to path()), or "" if it
  // cannot be read; `ok` (if given) tells the two cases apart.
  std::string read_file(const std::string& name, bool* ok = nullptr) const;

 private:
  std::string path_;
};

}  // namespace qxtest
