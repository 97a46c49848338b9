/*
 * Makes one scratch folder per process on the first scratch_path call, and registers remove_folder
 * with atexit to unlink its entries and remove the folder at normal exit.
 */
#include "fuzz/support/scratch.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

std::string folder;

void remove_folder() {
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (dir != nullptr) {
    while (dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      unlink((folder + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

const std::string& scratch_folder() {
  if (folder.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/qx-fuzz-XXXXXX";
    std::string made(pattern);
    // mkdtemp rewrites the trailing X's in place, so it works on a writable copy of the pattern.
    if (mkdtemp(&made[0]) == nullptr) {
      perror("qx fuzz: cannot make the scratch folder");
      abort();
    }
    folder = made;
    atexit(remove_folder);
  }
  return folder;
}

}  // namespace

std::string scratch_path(const char* name) { return scratch_folder() + "/" + name; }

void write_scratch_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  // fclose is checked too, because errors in buffered writes may show only there.
  if (file == nullptr || (size > 0 && fwrite(data, 1, size, file) != size) || fclose(file) != 0) {
    perror("qx fuzz: cannot write a scratch file");
    abort();
  }
}
