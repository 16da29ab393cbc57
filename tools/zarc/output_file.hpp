#pragma once
// Writing output files so that a failure never leaves a partial file behind.

#include <string>
#include <string_view>

namespace zarc {

// Writes `content` to a temporary file beside `path`, flushes it and renames it over `path`.
// Throws std::runtime_error naming the path on any failure; the temporary file is removed then.
void write_file_atomically(const std::string& path, std::string_view content);

// Reads a whole file; throws std::runtime_error naming the path on failure.
std::string read_file(const std::string& path);

}  // namespace zarc
