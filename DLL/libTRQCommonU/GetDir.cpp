// Directories: path joining and the product's top and log directories.
//
// The top directory is the value "TOP" below <product key>\COMMON; a log's
// directory is the top directory joined with the log's folder, the value
// "Folder" below TESVOR\COMMON\<log name> (default LOG\<log name>); the
// names are config_layout.h's. Failures are recorded under the unit GetDir
// with their fixed lines.
#include <string>

#include "TRQCommon.h"
#include "config_layout.h"
#include "failure.h"
#include "wtext.h"

namespace trq {
namespace {

constexpr const Char* kUnit = unit::kGetDir;

// Failure points.
constexpr unsigned int kLineLogKeyMissing = 69;
constexpr unsigned int kLineLogDirArgs = 119;
constexpr unsigned int kLineTopDirArgs = 185;
constexpr unsigned int kLineCatDirArgs = 225;
constexpr unsigned int kLineCatDirShort = 244;

constexpr size_t kPathBuffer = 260;  // characters
constexpr size_t kDefaultFolderLength = sizeof(TRQ_CONFIG_DEFAULT_FOLDER) - 1;
constexpr size_t kMaxLogName = kPathBuffer - kDefaultFolderLength - 1;  // "LOG\" + name + terminator
constexpr unsigned int kFolderBytes = kPathBuffer * sizeof(Char);

bool IsSeparator(Char c) { return c == '\\' || c == '/'; }

}  // namespace
}  // namespace trq

using trq::Char;

extern "C" {

TRQ_API unsigned int TRQCatDir(TRQ_WCHAR* path, const TRQ_WCHAR* piece, unsigned int capacity) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQCatDir"), [&]() -> unsigned int {
    using namespace trq;
    const Char* kName = TRQ_TEXT("TRQCatDir");
    if (path == nullptr || capacity == 0) return Fail(kUnit, kLineCatDirArgs, TRQ_ERR_INVALID_ARG, kName);
    if (piece == nullptr) return TRQ_ERR_SUCCESS;

    // The path is read no further than its capacity, terminated or not.
    size_t length = TextLengthBounded(path, capacity);
    std::basic_string<Char> join(path, length);
    // An empty path gets no separator: joining it with a piece gives the piece
    // alone, so a relative folder stays relative rather than becoming rooted.
    if (length > 0 && !IsSeparator(join.back())) join += Char('\\');
    join += piece;

    CopyTerminated(path, join.c_str(), capacity);
    if (join.size() >= capacity) return Fail(kUnit, kLineCatDirShort, TRQ_ERR_BUFFER_SHORT, kName);
    return TRQ_ERR_SUCCESS;
  });
}

TRQ_API unsigned int TRQGetVXTopDir(const TRQ_WCHAR* productKey, TRQ_WCHAR* destination, unsigned int capacity) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetVXTopDir"), [&]() -> unsigned int {
    using namespace trq;
    if (destination == nullptr || capacity == 0)
      return Fail(kUnit, kLineTopDirArgs, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQGetVXTopDir"));
    // The byte size handed on is the capacity in characters, as callers have
    // always had it: a top directory fits in (capacity / 2) - 1 characters.
    // The buffer holds twice that many bytes, so nothing is written past it.
    unsigned int bytes = capacity;
    return TRQGetCommonRegistryString(HKEY_LOCAL_MACHINE, productKey, TRQ_TEXT(TRQ_CONFIG_COMMON_KEY), nullptr,
                                      TRQ_TEXT(TRQ_CONFIG_TOP_VALUE), TRQ_TEXT(""), destination, &bytes);
  });
}

TRQ_API unsigned int TRQGetLogDir(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQ_WCHAR* destination,
                                  unsigned int capacity) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetLogDir"), [&]() -> unsigned int {
    using namespace trq;
    const Char* kName = TRQ_TEXT("TRQGetLogDir");
    if (destination == nullptr || capacity == 0) return Fail(kUnit, kLineLogDirArgs, TRQ_ERR_INVALID_ARG, kName);
    // A null log name, or one too long for the folder buffers (and for a key
    // name), names no log: refused like a missing argument, before anything
    // is read, rather than cut to the name of some other log.
    size_t nameLength = TextLengthBounded(logName, kMaxLogName + 1);
    if (logName == nullptr || nameLength > kMaxLogName) return Fail(kUnit, kLineLogDirArgs, TRQ_ERR_INVALID_ARG, kName);

    unsigned int code = TRQGetVXTopDir(productKey, destination, capacity);
    if (code != TRQ_ERR_SUCCESS) return code;

    Char defaultFolder[kPathBuffer];
    CopyTerminated(defaultFolder, TRQ_TEXT(TRQ_CONFIG_DEFAULT_FOLDER), kPathBuffer);
    CopyTerminated(defaultFolder + kDefaultFolderLength, logName, kPathBuffer - kDefaultFolderLength);

    Char folder[kPathBuffer] = {0};
    unsigned int bytes = kFolderBytes;
    code = TRQGetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT(TRQ_CONFIG_FOLDERS_PRODUCT),
                                      TRQ_TEXT(TRQ_CONFIG_COMMON_KEY), logName, TRQ_TEXT(TRQ_CONFIG_FOLDER_VALUE),
                                      defaultFolder, folder, &bytes);
    // A missing key or value gives the default folder (its failure stays in
    // the record). A folder value too long for the buffer delivers no default:
    // rather than join what the cut read left, the call fails with the read's
    // TRQ_ERR_BUFFER_SHORT and an empty destination.
    if (code == TRQ_ERR_BUFFER_SHORT) {
      destination[0] = 0;
      return code;
    }
    return TRQCatDir(destination, folder, capacity);
  });
}

TRQ_API unsigned int TRQLogGetLogDir(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQ_WCHAR* destination,
                                     unsigned int capacity) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQLogGetLogDir"), [&]() -> unsigned int {
    using namespace trq;
    HKEY key = nullptr;
    if (TRQOpenRegistry(HKEY_LOCAL_MACHINE, productKey, TRQ_TEXT(TRQ_CONFIG_COMMON_KEY), nullptr, logName, 0, &key) !=
        TRQ_ERR_SUCCESS) {
      return Fail(kUnit, kLineLogKeyMissing, TRQ_ERR_REG_READ, TRQ_TEXT("TRQLogGetLogDir"));
    }
    TRQCloseRegistry(key);
    return TRQGetLogDir(productKey, logName, destination, capacity);
  });
}

}  // extern "C"
