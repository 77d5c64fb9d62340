// Paths as the programs show them in their messages: with the platform's own
// separator. The library builds paths with '\' as Windows does, and accepts
// '/' as well, so one path may reach a message in either form; shown
// through here it reads as the user types it (/opt/tesvor/LOG/ALM on Linux,
// C:\tesvor\LOG\ALM on Windows). Header-only, since trqlog links only the
// library's exported interface.
#ifndef TRQ_TOOLS_DISPLAY_PATH_H_
#define TRQ_TOOLS_DISPLAY_PATH_H_

#include <string>

namespace trq_tools {

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
constexpr char kOtherSeparator = '/';
#else
constexpr char kPathSeparator = '/';
constexpr char kOtherSeparator = '\\';
#endif

// `path` with every separator made the platform's own.
inline std::string DisplayPath(std::string path) {
  for (char& c : path) {
    if (c == kOtherSeparator) c = kPathSeparator;
  }
  return path;
}

}  // namespace trq_tools

#endif  // TRQ_TOOLS_DISPLAY_PATH_H_
