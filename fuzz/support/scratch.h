// A private temporary folder for the files a fuzz target hands to the code
// under test (ini files, input files, trace files). Made on first use under
// $TMPDIR (or /tmp) and removed with its files when the process exits
// normally. The current directory is never changed, so libFuzzer's own
// relative paths keep working.
#ifndef QX_FUZZ_SUPPORT_SCRATCH_H
#define QX_FUZZ_SUPPORT_SCRATCH_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// The full path of `name` inside the scratch folder. Aborts the process when
// the folder cannot be made: a target without it would test nothing.
std::string scratch_path(const char* name);

// Replaces the file `path` with exactly the `size` bytes at `data`. Aborts
// the process when the file cannot be written.
void write_scratch_file(const std::string& path, const uint8_t* data, size_t size);

#endif  // QX_FUZZ_SUPPORT_SCRATCH_H
