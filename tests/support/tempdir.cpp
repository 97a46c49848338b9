/*
 * Owns a directory made by mkdtemp and removes it recursively on destruction; paths are built
 * under it, and files are written and read byte for byte.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qxtest {

TempDir::TempDir() {
  char templ[] = "/tmp/qxtest.XXXXXX";
  // mkdtemp fills in the Xs in place; on failure path_ stays empty, so valid() is false and
  // write_file returns "".
  if (::mkdtemp(templ) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::write_file(const std::string& name,
                                const std::string& content) const {
  if (path_.empty()) return "";
  std::filesystem::path full = file(name);
  std::error_code ec;
  // An error here is ignored; it surfaces when the file cannot be opened below.
  std::filesystem::create_directories(full.parent_path(), ec);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked after close, so a failed final flush also yields "".
  return out ? full.string() : "";
}

std::string TempDir::read_file(const std::string& name, bool* ok) const {
  std::ifstream in(file(name), std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace qxtest
