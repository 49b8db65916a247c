// Reading files with error texts in the usual "op path: reason" form.
#pragma once

#include <string>

#include "base/error.h"

namespace tl {

// The system's text for an errno value, with a lower-case first letter
// ("no such file or directory").
std::string errnoText(int err);

// Opens a file for reading; the error reads "open PATH: reason", of kind
// NotFound when the file does not exist.
[[nodiscard]] Result<int> openRead(const std::string& path);

// Reads a descriptor to its end; the error reads "read PATH: reason".
[[nodiscard]] Result<std::string> readAll(int fd, const std::string& path);

// Opens, reads and closes a file.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// The same for a regular file of at most maxBytes: anything else (a
// device, a pipe, a directory) fails with "open PATH: not a regular file",
// a larger file with "read PATH: larger than N bytes". Opening never blocks.
[[nodiscard]] Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace tl
