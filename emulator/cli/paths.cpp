#include "cli/paths.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace mpc555::cli {

namespace {

struct Identity {
  std::optional<std::pair<dev_t, ino_t>> inode;
  std::string path;
  bool shareable = false;
};

Identity identify(const std::string& path) {
  Identity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.inode = std::make_pair(st.st_dev, st.st_ino);
    id.shareable = S_ISCHR(st.st_mode);
  }
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  id.path = ec ? path : resolved.string();
  return id;
}

bool same(const Identity& a, const Identity& b) {
  if (a.inode && b.inode) return *a.inode == *b.inode;
  return a.path == b.path;
}

}  // namespace

void check_distinct(const std::vector<NamedFile>& files) {
  std::vector<Identity> ids;
  for (const NamedFile& f : files) ids.push_back(identify(f.path));
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if (!ids[i].shareable && same(ids[i], ids[j])) {
        throw std::invalid_argument(files[j].role + " is the same file as " + files[i].role);
      }
    }
  }
}

}  // namespace mpc555::cli
