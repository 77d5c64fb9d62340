/*
 * Asks the library where a log's directory is and, when it gives none, works out why and what the
 * user can do. The library's answer is an error code alone, so the explanation opens the same keys
 * of the store again, with the rights the library uses, and stops at the first obstacle: the store
 * itself, the product's common key, the log's key, then the top directory value. Names travel as
 * UTF-16 to the library and the store and as UTF-8 in the messages. The store is only read here;
 * commands that change it are handed to the user as text, quoted for the shell of the platform.
 */
#include "common/log_config.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/display_path.h"
#include "common/utf8_text.h"
#include "config_layout.h"
#include "os/os.h"
#include "os/store_tools.h"

namespace trq_tools {
namespace {

namespace layout = trq::config_layout;

// The rights the library opens every key below HKEY_LOCAL_MACHINE with, as it
// does on Windows: a store the user may only read fails its opens.
constexpr uint32_t kLibraryRights = trq::os::kRightRead | trq::os::kRightSetValue | trq::os::kRightCreateSubKey;
constexpr unsigned int kDirCapacity = 260;   // as the library's reader resolves it
constexpr size_t kProductNameCapacity = 64;  // the library delivers at most 15 characters

std::string Utf8(const WideText& text) { return Utf16ToUtf8(text.data(), text.size()); }

// A key below the maker key, as the registry tools name it, and as the store
// takes it below HKEY_LOCAL_MACHINE.
std::string KeyName(const std::string& below) { return std::string(layout::kMakerKeyName) + "\\" + below; }
WideText KeyPath(const std::string& below) { return Utf8ToUtf16(std::string(layout::kMakerKey) + "\\" + below); }

// A product's common key, and the key that holds the folder of `log`, below
// the maker key.
std::string CommonKey(const std::string& product) { return product + "\\" + layout::kCommonKey; }
// The product is fixed to kFoldersProduct, so logs of one name share this key whatever product
// they are looked up for.
std::string FolderKey(const std::string& log) { return CommonKey(layout::kFoldersProduct) + "\\" + log; }

// A key of the store, closed with its scope.
class StoreKey {
 public:
  StoreKey() = default;
  ~StoreKey() {
    if (key_ != nullptr) trq::os::StoreCloseKey(key_);
  }
  // A copy would hold the same handle, and the second destructor would close it again.
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;

  // Call it once per object: key_ is handed over to be filled without closing a key it already
  // holds. The result is the store's status, which callers compare with kStoreOk before they use
  // the key.
  long Open(const std::string& below, uint32_t rights) {
    return trq::os::StoreOpenKey(HKEY_LOCAL_MACHINE, KeyPath(below).c_str(), rights, false, &key_);
  }
  // The kind of value `name`, or kKindNone with the store's status.
  long Kind(const char* name, uint32_t* kind) const {
    uint32_t size = 0;
    *kind = trq::os::kKindNone;
    // The null data pointer asks for the kind without fetching the value. The key must be open, so
    // callers reach this only after Open returned kStoreOk.
    return trq::os::StoreQueryValue(key_, Utf8ToUtf16(name).c_str(), kind, nullptr, &size);
  }

 private:
  HKEY key_ = nullptr;
};

std::string StoreName() {
  std::string location = trq::os::StoreLocation();
  return location.empty() ? "the registry" : "the registry store " + DisplayPath(location);
}

// Why the store refused to open `key` (below the maker key) with the
// library's rights, and what to do; empty for success and for a key that is
// not there in a store that is.
struct StoreProblem {
  // Callers test this one for empty to learn whether there is a problem at all.
  std::string cause;
  // Phrased to follow the cause after "; ", so it starts in lower case and has no full stop.
  std::string remedy;
};

// Who may change the store: its file off Windows, the key on Windows; and
// the tool that mends or checks it (Windows has reg.exe, not trqreg).
#if defined(_WIN32)
constexpr char kStoreObject[] = "the key";
constexpr char kRestoreStore[] =
    "restore the registry from a backup, or import the key with reg import " TRQ_CONFIG_REGISTRY_VIEW;
std::string CheckStoreHint(const std::string& below) {
  return "check the key with reg query " + ShellQuote(KeyName(below)) + " " + layout::kRegistryView;
}
#else
constexpr char kStoreObject[] = "the store file";
constexpr char kRestoreStore[] = "restore the file from a copy, or make a new store with trqreg import of an export";
// The parameter is unused here and keeps the call the same on both platforms.
std::string CheckStoreHint(const std::string&) { return "check the store with trqreg query"; }
#endif

// Turns the status of a failed open into words. `value` is named in the text but never looked up,
// and `remedy_if_missing` is the command that writes a first value, offered only when the whole
// store is absent.
StoreProblem ProblemOpening(long status, const std::string& below, const std::string& value,
                            const std::string& remedy_if_missing) {
  const std::string store = StoreName(), key = KeyName(below) + ", value " + value;
  // Asked before the status is looked at: kStoreNotFound counts as no problem below, so an absent
  // store could otherwise pass for an absent key.
  if (!trq::os::StoreExists()) {
    const char* named = getenv("TRQ_REGISTRY");
    // A variable that is set but empty counts as not set, so TRQ_REGISTRY= leads to the advice to
    // set it, not to correct it.
    bool by_variable = named != nullptr && *named != '\0';
    return {
        store + " does not exist (" + (by_variable ? "TRQ_REGISTRY names no file" : "TRQ_REGISTRY is not set") + ")",
        std::string(by_variable ? "correct TRQ_REGISTRY, or make the store with its first value: "
                                : "set TRQ_REGISTRY to the installation's store, or make this one: ") +
            remedy_if_missing};
  }
  switch (status) {
    case trq::os::kStoreOk:
    // A missing key is left to the caller, which knows whether that is an error or means a
    // default.
    case trq::os::kStoreNotFound: return {};
    case trq::os::kStoreBadDb:
      return {store + " is damaged or is no registry store (key " + key + ", cannot be read)", kRestoreStore};
    case trq::os::kStoreAccessDenied: {
      StoreKey probe;
      // The same key opened for reading alone tells the two refusals apart: if this succeeds, only
      // the write rights are lacking; if it fails too, the user cannot read the key either.
      if (probe.Open(below, trq::os::kRightRead) == trq::os::kStoreOk) {
        return {store + " is read-only to this user, and the library opens key " + KeyName(below) +
                    " with write rights to read its value " + value,
                std::string("give this user write access to ") + kStoreObject};
      }
      return {store + " cannot be read by this user (key " + key + ")",
              std::string("give this user read and write access to ") + kStoreObject};
    }
    case trq::os::kStoreBusy:
      return {store + " stayed locked by another process (key " + key + ")", "try again once that process is done"};
    default:
      return {store + " cannot open key " + key + " (store error " + std::to_string(status) + ")",
              CheckStoreHint(below)};
  }
}

// Eight digits with leading zeros, so 5 becomes 0x00000005; with the prefix and the terminator
// that is 11 of the 16 characters.
std::string Hex(unsigned int code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// Where a log's directory comes from when its key is missing: the library
// still joins TOP with the log's folder (the value Folder below
// TESVOR\COMMON\<log>, whatever the product, else LOG\<log>).
std::string DirectoryWithoutKey(const WideText& product, const WideText& log) {
  const std::string folder_key = FolderKey(Utf8(log));
  StoreKey key;
  uint32_t kind = trq::os::kKindNone;
  // Only the presence of the value counts; its kind is fetched but not examined. A key that does
  // not open counts as having no folder value.
  bool has_folder = key.Open(folder_key, kLibraryRights) == trq::os::kStoreOk &&
                    key.Kind(layout::kFolderValue, &kind) == trq::os::kStoreOk;
  TRQ_WCHAR dir[kDirCapacity] = {};
  // This call, not TRQLogGetLogDir, since the log's own key is known to be missing here. If it
  // fails as well, the empty result makes the caller leave the directory out.
  if (TRQGetLogDir(product.c_str(), log.c_str(), dir, kDirCapacity) != TRQ_ERR_SUCCESS) return "";
  std::string path = DisplayPath(Utf16ToUtf8(dir, WideText(dir).size()));
  return has_folder ? path + ", " TRQ_CONFIG_TOP_VALUE " joined with the value " TRQ_CONFIG_FOLDER_VALUE " below " +
                          KeyName(folder_key)
                    : path + ", " TRQ_CONFIG_TOP_VALUE " joined with the default folder " + layout::kDefaultFolder +
                          Utf8(log) + ", as " + KeyName(folder_key) + " has no value " TRQ_CONFIG_FOLDER_VALUE;
}

std::string MissingLogKey(const WideText& product, const WideText& log, bool has_common) {
  const std::string name = Utf8(log), product_name = Utf8(product);
  const std::string common = CommonKey(product_name), log_key = common + "\\" + name;
  // With an empty value name the command makes the key alone, which is all that this lookup
  // misses.
  std::string text = "log " + name + " is not configured for product " + product_name + ": " + StoreName() +
                     " has no key " + KeyName(log_key) +
                     "; make it with: " + RegistryAddCommand(KeyName(log_key), "", "");
  // Without the common key there is no top directory to join a folder to, so the text gives a
  // second command in place of a predicted directory.
  if (!has_common) {
    return text + "; and set the top directory (no key " + KeyName(common) +
           "): " + RegistryAddCommand(KeyName(common), layout::kTopValue, "DIR");
  }
  std::string dir = DirectoryWithoutKey(product, log);
  return dir.empty() ? text : text + "; its directory will then be " + dir;
}

}  // namespace

std::string ShellQuote(const std::string& text) {
  static const char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,:/=+@%";
  // Empty text must not pass as plain: unquoted it would vanish from the command and the next word
  // would take its place.
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
#if defined(_WIN32)
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return quoted + "\"";
#else
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote ends the string, adds an escaped quote
  // and starts a new one: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
#endif
}

// An empty `value` yields a command that makes only the key, and `data` is then ignored.
std::string RegistryAddCommand(const std::string& key, const std::string& value, const std::string& data) {
#if defined(_WIN32)
  // reg.exe writes the library's 32-bit view only when told so
  // (config_layout.h).
  std::string command = "reg add " + ShellQuote(key);
  if (!value.empty()) command += " /v " + ShellQuote(value) + " /t REG_SZ /d " + ShellQuote(data);
  return command + " " + layout::kRegistryView;
#else
  std::string command = "trqreg add " + ShellQuote(key);
  if (!value.empty()) command += " /v " + ShellQuote(value) + " /d " + ShellQuote(data);
  return command;
#endif
}

// The name is the library's own answer; the origin is found separately, by looking at the key and
// value it comes from, so that a default can be told from a configured name.
ProductChoice InstalledProduct() {
  ProductChoice choice;
  TRQ_WCHAR name[kProductNameCapacity] = {};
  // One less than the array holds, so the last element stays zero and the conversion below finds
  // an end.
  TRQGetProductName(name, kProductNameCapacity - 1);
  choice.name = Utf8(name);

  const std::string info = layout::kProductInfoKey, key_name = KeyName(info);
  StoreKey key;
  long status = key.Open(info, kLibraryRights);
  uint32_t kind = trq::os::kKindNone;
  if (status == trq::os::kStoreOk && key.Kind(layout::kProductNameValue, &kind) == trq::os::kStoreOk) {
    choice.origin = "the value " TRQ_CONFIG_PRODUCT_NAME_VALUE " of " + key_name;
    if (choice.name.empty()) choice.origin += ", longer than the 15 characters the library reads, so empty";
  } else if (status == trq::os::kStoreOk) {
    choice.origin = "the library's default where " + key_name + " has no value " TRQ_CONFIG_PRODUCT_NAME_VALUE;
  } else {
    StoreProblem problem = ProblemOpening(status, info, layout::kProductNameValue,
                                          RegistryAddCommand(key_name, layout::kProductNameValue, "NAME"));
    // Only the cause is used, not the remedy: the library still delivers a name, so this is
    // information and not an error.
    choice.origin = "the library's default: " + (problem.cause.empty() ? "there is no key " + key_name : problem.cause);
  }
  return choice;
}

// On false, `*why` holds the complete message; on true it is left as it was.
bool ResolveLogDir(const WideText& product, const WideText& log, LogLookup lookup, std::string* dir, std::string* why) {
  TRQ_WCHAR result[kDirCapacity] = {};
  unsigned int code = lookup == LogLookup::kConfiguredLogOnly
                          ? TRQLogGetLogDir(product.c_str(), log.c_str(), result, kDirCapacity)
                          : TRQGetLogDir(product.c_str(), log.c_str(), result, kDirCapacity);
  if (code != TRQ_ERR_SUCCESS) {
    *why = ExplainUnresolvedLogDir(product, log, lookup, code);
    return false;
  }
  // Bounded by the capacity, so a result that filled all 260 elements without a terminator would
  // not be read past its end.
  size_t length = 0;
  while (length < kDirCapacity && result[length] != 0) ++length;
  // Paths take '?' for an unpaired surrogate, as the code-page conversion
  // gives it, so a directory keeps the name it had.
  *dir = DisplayPath(trq::utf8::ToUtf8(result, length, trq::utf8::Unpaired::kQuestionMark));
  // The library can report success with an empty path, which names no directory, so it is treated
  // as a failure with its own reason.
  if (dir->empty()) {
    *why = "the directory of log " + Utf8(log) + " is empty (the value " TRQ_CONFIG_TOP_VALUE " below " +
           KeyName(CommonKey(Utf8(product))) + " and its folder are empty)";
    return false;
  }
  return true;
}

std::string ExplainUnresolvedLogDir(const WideText& product, const WideText& log, LogLookup lookup, unsigned int code) {
  const std::string name = Utf8(log), product_name = Utf8(product);
  const std::string common = CommonKey(product_name), common_key = KeyName(common);
  const std::string set_top = RegistryAddCommand(common_key, layout::kTopValue, "DIR");
  // Decided by the code alone, before the store is opened. The limit shown is 259, as one of the
  // 260 elements is the terminator.
  if (code == TRQ_ERR_BUFFER_SHORT) {
    return "the directory of log " + name + " is longer than the library's " + std::to_string(kDirCapacity - 1) +
           " characters: shorten the value " TRQ_CONFIG_TOP_VALUE " below " + common_key +
           " or the value " TRQ_CONFIG_FOLDER_VALUE " below " + KeyName(FolderKey(name));
  }
  const std::string call = lookup == LogLookup::kConfiguredLogOnly ? "TRQLogGetLogDir" : "TRQGetLogDir";
  // Any other code does not point to the store, so examining the keys would explain nothing.
  if (code != TRQ_ERR_REG_READ) return call + " failed for log " + name + " with error " + Hex(code);

  StoreKey key;
  long status = key.Open(common, kLibraryRights);
  StoreProblem problem = ProblemOpening(status, common, layout::kTopValue, set_top);
  if (!problem.cause.empty()) return problem.cause + "; " + problem.remedy;
  bool has_common = status == trq::os::kStoreOk;
  // The other lookup does without the log's key, so its absence is a reason for failure only here.
  if (lookup == LogLookup::kConfiguredLogOnly) {
    StoreKey log_key;
    // Below a missing common key there can be no log key, so it counts as not found without
    // another open.
    long log_status = has_common ? log_key.Open(common + "\\" + name, kLibraryRights) : trq::os::kStoreNotFound;
    if (log_status == trq::os::kStoreNotFound) return MissingLogKey(product, log, has_common);
    problem = ProblemOpening(log_status, common + "\\" + name, layout::kFolderValue, set_top);
    if (!problem.cause.empty()) return problem.cause + "; " + problem.remedy;
  }
  uint32_t kind = trq::os::kKindNone;
  // A missing common key gets this far only in the lookup that does not need the log's key; it is
  // reported as a missing value, with "(no such key)" added.
  long top = has_common ? key.Kind(layout::kTopValue, &kind) : trq::os::kStoreNotFound;
  if (top == trq::os::kStoreNotFound) {
    return "no top directory: " + StoreName() + " has no value " TRQ_CONFIG_TOP_VALUE " below " + common_key +
           (has_common ? "" : " (no such key)") + "; set it with: " + set_top;
  }
  if (top == trq::os::kStoreOk && kind != trq::os::kKindString) {
    return "the value " TRQ_CONFIG_TOP_VALUE " below " + common_key + " in " + StoreName() +
           " is no string (REG_SZ); set it with: " + set_top;
  }
  // Reached when the store shows no fault that matches the code, for example because it was
  // changed after the library read it; the message then gives the code and the place to look.
  return call + " failed for log " + name + " with error " + Hex(code) + " (" + StoreName() +
         ", value " TRQ_CONFIG_TOP_VALUE " below " + common_key + ")";
}

}  // namespace trq_tools
