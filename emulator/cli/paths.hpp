#pragma once
// The files a run reads and writes must be distinct: a record written over
// the image destroys it, and two records in one file mix into neither.
#include <string>
#include <vector>

namespace mpc555::cli {

struct NamedFile {
  std::string role;  // "--trace 'x.txt'", "the image", "standard output"
  std::string path;  // a path, or "/dev/fd/N" for an open descriptor
};

// Throws std::invalid_argument naming the first two entries that are one
// file: the same device and inode where both exist, else the same path
// once made absolute and resolved as far as it exists. Character devices
// (/dev/null, a terminal) may be shared: nothing is kept there to spoil.
void check_distinct(const std::vector<NamedFile>& files);

}  // namespace mpc555::cli
