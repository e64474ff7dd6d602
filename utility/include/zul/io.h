// libZUL whole-file and whole-stream reading and writing, byte for byte.
#pragma once

#include <iosfwd>
#include <string>

#include "zul/config.h"

namespace zul {

// The whole file; throws std::runtime_error "Failed to open file: <path>" (also
// for a directory) and "Failed to read file: <path>" when reading it fails.
ZUL_API string zul_io_readfile(const char* path);
// The rest of the stream; throws "Failed to open stream." when it is already failed.
ZUL_API string zul_io_readstream(std::istream& is);
// Replace the file's content; throws "Failed to open file." when it cannot be
// opened and "Failed to write file: <path>" when the data did not all reach it.
ZUL_API void zul_io_writefile(const string& data, const char* path);
ZUL_API void zul_io_writefile(const char* data, unsigned size, const char* path);
// Throws "Stream is not opened." when the stream is failed, "Failed to write stream."
// when writing fails.
ZUL_API void zul_io_writestream(const string& data, std::ostream& os);
ZUL_API void zul_io_writestream(const char* data, unsigned size, std::ostream& os);

}  // namespace zul
