/*
 * Works out where a separate debug file may lie, as plain strings and without touching the file
 * system, and computes a file's CRC-32 with zlib. An empty result means there is nowhere to look.
 */
#include "debuginfo/debug_file_search.h"

#include <zlib.h>

namespace larkspur::debuginfo {

std::string buildIdPath(std::string_view root, Bytes build_id) {
  if (build_id.size() < 2) return {};
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string path(root);
  path += "/.build-id/";
  // Under root /r, the id bytes ab cd ef give /r/.build-id/ab/cdef.debug.
  for (std::size_t i = 0; i < build_id.size(); ++i) {
    path += kDigits[build_id[i] >> 4U];
    path += kDigits[build_id[i] & 0xfU];
    if (i == 0) path += '/';
  }
  path += ".debug";
  return path;
}

std::vector<std::string> debugLinkPaths(std::string_view executable, std::string_view root,
                                        std::string_view name) {
  // A name with a folder in it could point anywhere: only plain file names are looked for.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return {};
  }
  const std::size_t slash = executable.rfind('/');
  if (slash == std::string_view::npos) return {};
  // For /usr/bin/ls the folder is /usr/bin, so a root of /r mirrors it as /r/usr/bin.
  const std::string folder(executable.substr(0, slash));  // "" for a file in "/"
  const std::string file(name);
  return {folder + "/" + file, folder + "/.debug/" + file, std::string(root) + folder + "/" + file};
}

std::uint32_t debugLinkCrc(Bytes file) {
  return static_cast<std::uint32_t>(crc32_z(0, file.data(), file.size()));
}

}  // namespace larkspur::debuginfo
