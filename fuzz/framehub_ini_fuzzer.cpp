// framehub's ini file reader on any file content: the real read_ini_file,
// compiled from framehub's own source (its main renamed by the build), reads
// the input as a text file through the platform's text file reader (carriage
// returns dropped, a Ctrl-Z ends the file, lines read in pieces of at most
// 255 characters).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/scratch.h"

// Defined in framehub/framehub.cpp.
extern int portnumber;
extern int logging;
int read_ini_file(const char* name);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string ini_file = scratch_path("framehub.ini");
  write_scratch_file(ini_file, data, size);
  portnumber = 17777;
  logging = 0;
  int result = read_ini_file(ini_file.c_str());
  QX_FUZZ_CHECK(result == 0, "an existing ini file reported as unreadable");
  return 0;
}
