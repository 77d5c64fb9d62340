// trqreg: reads and writes the registry store from the shell, in the manner
// of reg.exe.
//
//   trqreg query  KEY [/v NAME] [/s]
//   trqreg add    KEY [/v NAME /t REG_SZ|REG_DWORD /d DATA] [/f]
//   trqreg delete KEY [/v NAME] [/f]
//   trqreg export KEY FILE
//   trqreg import FILE
//
// Exit status: 0 done, 1 the operation failed (missing key or value, store
// unusable), 2 the command line or the import file is wrong.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "TRQCommon.h"
#include "common/command_line.h"
#include "common/display_path.h"
#include "common/utf8_text.h"
#include "os/os.h"
#include "os/store_tools.h"

namespace {

using trq::os::StoreText;
using trq::os::StoreValue;
using Char = trq::os::Char;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// OpenToWrite asks for these rights for every change, also when a single value is deleted. Reads
// ask for kRightRead instead.
constexpr uint32_t kAllRights = 0x2001F;

// Goes to standard error with status 2 when no command is given, and to standard output with
// status 0 when help is asked for.
const char kHelp[] =
    "usage: trqreg COMMAND ARGUMENTS\n"
    "\n"
    "Reads and writes the registry store of the TRQ common library.\n"
    "\n"
    "  trqreg query  KEY [/v NAME] [/s]     show a key's values and subkeys, or one value;\n"
    "                                       /s also shows every key below\n"
    "  trqreg add    KEY [/v NAME /t TYPE /d DATA] [/f]\n"
    "                                       create the key (and its parents); with /v write\n"
    "                                       the value: TYPE REG_SZ (default) or REG_DWORD,\n"
    "                                       a number in decimal or 0x hexadecimal\n"
    "  trqreg delete KEY [/v NAME] [/f]     delete one value, or the key with all below it\n"
    "  trqreg export KEY FILE               write the key and all below it to FILE (\"-\":\n"
    "                                       standard output) in .reg text form\n"
    "  trqreg import FILE                   apply a file that export wrote (\"-\": standard\n"
    "                                       input); nothing is applied when it has an error\n"
    "\n"
    "KEY is ROOT\\PATH with ROOT one of HKLM, HKCU, HKU, HKCR (or HKEY_LOCAL_MACHINE, ...);\n"
    "quote it in the shell, for the backslashes. Names compare without case. Options may\n"
    "also be written -v, -t, -d, -s, -f. /f is accepted and changes nothing: trqreg never\n"
    "asks before it writes.\n"
    "\n"
    "Store: the file named by TRQ_REGISTRY, otherwise $XDG_CONFIG_HOME/trq/registry.db\n"
    "(~/.config/trq/registry.db).\n"
    "\n"
    "Exit status: 0 done, 1 the operation failed, 2 bad command line or import file.\n";

// ---- Text ----------------------------------------------------------------------

StoreText FromUtf8(const std::string& in) { return trq_tools::Utf8ToUtf16(in); }

std::string ToUtf8(const Char* text, size_t length) { return trq_tools::Utf16ToUtf8(text, length); }

std::string ToUtf8(const StoreText& text) { return ToUtf8(text.data(), text.size()); }

// A string value's text: its data up to the first terminator.
std::string StringData(const std::vector<uint8_t>& data) {
  StoreText text;
  // The data is UTF-16 with the low byte first, so the bytes 41 00 give 0x0041, 'A'. The bound `i
  // + 1` leaves out a lone last byte and makes empty data an empty text.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    Char c = static_cast<Char>(data[i] | (data[i + 1] << 8));
    // Whatever follows the first zero unit is dropped: 41 00 00 00 42 00 gives "A", in query as
    // well as in export.
    if (c == 0) break;
    text.push_back(c);
  }
  return ToUtf8(text);
}

// Low byte first: 10 00 00 00 gives 16. Missing bytes count as zero, but PrintValue and ExportKey
// call this only for data of exactly 4 bytes.
uint32_t DwordData(const std::vector<uint8_t>& data) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < data.size(); ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

// The reverse of StringData: low byte first, then a two-byte terminator. "A" becomes 41 00 00 00,
// and an empty text still gives two zero bytes rather than no data.
std::vector<uint8_t> StringBytes(const std::string& utf8) {
  std::vector<uint8_t> bytes;
  for (Char c : FromUtf8(utf8)) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Shifting fixes the order as low byte first whatever the host uses: 0x12345678 becomes 78 56 34
// 12. DwordData reads it back.
std::vector<uint8_t> DwordBytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

bool ParseDword(const std::string& text, uint32_t* value) {
  // strtoull itself skips leading blanks and takes a sign, and it negates in unsigned arithmetic:
  // "-18446744073709551615" would come back as 1 and pass the range check below.
  if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))) return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like one from this call.
  errno = 0;
  char* end = nullptr;
  // The base is given outright, so a leading zero does not mean octal: "010" is ten. A bare "0x"
  // is too short to count as hexadecimal; it is read as decimal, stops at the 'x' and is refused.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long parsed = strtoull(text.c_str(), &end, hex ? 16 : 10);
  // A character left over after the digits, as in "12abc", refuses the whole text. `*value` is
  // written only on success.
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold for the bytes of
  // non-ASCII UTF-8, hence the cast.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Only query shows these names; export writes the number of the kind. Add can write just REG_SZ
// and REG_DWORD, but an import can bring in the other kinds through hex(K).
const char* KindName(uint32_t kind) {
  switch (kind) {
    case trq::os::kKindString: return "REG_SZ";
    case trq::os::kKindDword: return "REG_DWORD";
    case 0: return "REG_NONE";
    case 2: return "REG_EXPAND_SZ";
    case 3: return "REG_BINARY";
    case 7: return "REG_MULTI_SZ";
    case 11: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

// Two digits a byte with commas between, such as "01,ff"; empty data gives an empty text.
// ParseHexBytes reads this form back, so the two must change together.
std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < data.size(); ++i) {
    snprintf(byte, sizeof byte, "%02x", data[i]);
    if (i > 0) out += ',';
    out += byte;
  }
  return out;
}

// ---- Keys ------------------------------------------------------------------------

struct KeyName {
  HKEY root = nullptr;
  std::string rootName;  // long form, for output
  std::string path;      // below the root, no leading or trailing '\'
  // Uses the long root name whichever form was typed, so HKCU\A is shown as HKEY_CURRENT_USER\A.
  // Export puts this text in its key lines, and ParseKey accepts it on import.
  std::string Full() const { return path.empty() ? rootName : rootName + "\\" + path; }
  KeyName Child(const std::string& name) const {
    KeyName child = *this;
    // Below a bare root the name stands alone. A joining backslash there would give the path an
    // empty first key name.
    child.path = path.empty() ? name : path + "\\" + name;
    return child;
  }
};

// Splits at the first backslash: "hkcu\Software\App" gives the root HKEY_CURRENT_USER and the path
// "Software\App". The root matches in either case, while the path keeps its case as typed. `*key`
// is set only on success; otherwise `*error` is.
bool ParseKey(const std::string& text, KeyName* key, std::string* error) {
  static const struct {
    const char* shortName;
    const char* longName;
    HKEY root;
  } kRoots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKU", "HKEY_USERS", HKEY_USERS},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
  };
  size_t slash = text.find('\\');
  // Without a backslash `slash` is npos, so the whole text is the root and the path stays empty. A
  // bare root is accepted here; callers that can't work on one refuse it themselves.
  std::string root = Upper(text.substr(0, slash));
  std::string path = slash == std::string::npos ? "" : text.substr(slash + 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  for (const auto& r : kRoots) {
    if (root == r.shortName || root == r.longName) {
      // Trailing backslashes are already gone, so what is caught here is an empty name at the
      // start or in the middle, as in "HKCU\A\\B".
      if (path.find("\\\\") != std::string::npos || (!path.empty() && path[0] == '\\')) {
        *error = "bad key path '" + text + "': empty key name between backslashes";
        return false;
      }
      key->root = r.root;
      key->rootName = r.longName;
      key->path = path;
      return true;
    }
  }
  *error = "bad key path '" + text + "': it must begin with HKLM, HKCU, HKU or HKCR";
  // Slashes for backslashes, or a root glued to the next key name
  // ("HKLMSoftware..."): the shell took the backslashes of an unquoted path.
  bool glued = false;
  for (const auto& r : kRoots) {
    for (const char* name : {r.shortName, r.longName}) {
      size_t n = strlen(name);
      // A root that matches exactly has returned above, so only longer text matters:
      // "HKCUSOFTWAREAPP" begins with HKCU and counts as glued.
      if (root.size() > n && root.compare(0, n, name) == 0) glued = true;
    }
  }
  // The hint is given only when the text has no backslash at all. With one present the shell has
  // not removed them, and the root is simply unknown.
  if (slash == std::string::npos && (text.find('/') != std::string::npos || glued))
    *error += " and use '\\' between key names (quote it in the shell)";
  return false;
}

// An open key, closed at the end of its scope.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    // key_ is null until an open fills it, so an object that was never opened closes nothing.
    if (key_ != nullptr) trq::os::StoreCloseKey(key_);
  }
  // The object owns its handle; a copy would close the same handle a second time. For the same
  // reason open each object once, since a second open would overwrite key_ without closing the
  // first handle.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  // For reading, with read rights only, so that a store that is read-only to
  // the user (a machine-wide one) can be queried and exported.
  long OpenToRead(HKEY root, const std::string& path) {
    return trq::os::StoreOpenKey(root, FromUtf8(path).c_str(), trq::os::kRightRead, false, &key_);
  }
  // For writing; with `create`, a missing key and its parents are made.
  long OpenToWrite(HKEY root, const std::string& path, bool create) {
    return trq::os::StoreOpenKey(root, FromUtf8(path).c_str(), kAllRights, create, &key_);
  }
  // The handle is only lent: it is valid until this object goes out of scope, so don't close it or
  // keep it longer.
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Turns a status into the end of a message. Only StoreFailure calls it, and that has already dealt
// with "not found" caused by a missing store.
std::string StoreError(long status) {
  switch (status) {
    case trq::os::kStoreNotFound: return "not found";
    case trq::os::kStoreAccessDenied: return "access denied (the store file is read-only to you)";
    case trq::os::kStoreBadDb: return "the store file is damaged or is no registry store";
    case trq::os::kStoreCorrupt: return "the store file is damaged (its integrity check failed); nothing was written";
    case trq::os::kStoreBusy: return "the store stayed locked by another process";
    case trq::os::kStoreBadPath: return "bad key path";
    case trq::os::kStoreKeyDeleted: return "the key was deleted meanwhile";
    default: return "store error " + std::to_string(status);
  }
}

// Hands `status` back so that a caller can report and leave in one statement, `return Fail(...)`.
// Messages go to standard error and so stay out of query or export output.
int Fail(const std::string& message, int status) {
  std::cerr << "trqreg: " << message << "\n";
  return status;
}

// `what` says what could not be done and on which key; the reason and the store's location are
// added here. The result is kFailed on both paths, as wrong usage is reported through Fail
// directly.
int StoreFailure(const std::string& what, long status) {
  std::string where = trq_tools::DisplayPath(trq::os::StoreLocation());
  // A store that is not there fails the reads as a missing key would.
  if (status == trq::os::kStoreNotFound && !trq::os::StoreExists())
    return Fail(what + ": the registry store " + where + " does not exist", kFailed);
  return Fail(what + ": " + StoreError(status) + (where.empty() ? "" : " (store " + where + ")"), kFailed);
}

// ---- Options -----------------------------------------------------------------------

struct Options {
  std::vector<std::string> positional;
  // The flag tells `/v ""` from no /v at all, which an empty `value` could not. Delete depends on
  // it: without /v it removes the whole key.
  bool hasValue = false;
  std::string value;
  bool hasType = false;
  std::string type;
  // REG_DWORD insists on /d. For REG_SZ a missing /d leaves `data` empty and an empty string is
  // written.
  bool hasData = false;
  std::string data;
  bool recursive = false;
};

constexpr int kHelpRequested = -1;

// Reads the options and operands after the program's name, with the
// options parser of the other programs, in reg.exe's spelling too ("/v").
// kOk, kHelpRequested, or kUsage after saying why.
int ParseCommandLine(int argc, char** argv, Options* options) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  trq_tools::OptionParser parser(argc, argv, "v:t:d:sfh", kOptions);
  parser.AcceptSlashOptions();
  const char* value = nullptr;
  for (int id; (id = parser.Next(&value)) != trq_tools::OptionParser::kEnd;) {
    switch (id) {
      case trq_tools::OptionParser::kBad: trq_tools::PrintCommandLineError("trqreg", parser.error()); return kUsage;
      case 'h': return kHelpRequested;
      case 'v':
        options->hasValue = true;
        options->value = value;
        break;
      case 't':
        options->hasType = true;
        options->type = value;
        break;
      case 'd':
        options->hasData = true;
        options->data = value;
        break;
      case 's': options->recursive = true; break;
      case 'f': break;  // accepted for reg.exe's sake; trqreg never asks
    }
  }
  for (int i = parser.operand_index(); i < argc; ++i) options->positional.push_back(parser.argv()[i]);
  return kOk;
}

// ---- query -----------------------------------------------------------------------

void PrintValue(const StoreValue& value) {
  std::cout << "    " << (value.name.empty() ? "(Default)" : ToUtf8(value.name)) << "    " << KindName(value.kind)
            << "    ";
  if (value.kind == trq::os::kKindString) {
    std::cout << StringData(value.data);
  } else if (value.kind == trq::os::kKindDword && value.data.size() == 4) {
    char text[16];
    // Not padded: 16 prints as 0x10. The longest result, 0xffffffff, needs 11 bytes with its
    // terminator.
    snprintf(text, sizeof text, "0x%x", DwordData(value.data));
    std::cout << text;
  } else {
    std::cout << Hex(value.data);
  }
  std::cout << "\n";
}

// A key's values and the names of its subkeys.
long ReadKey(const KeyName& name, std::vector<StoreValue>* values, std::vector<StoreText>* subkeys) {
  // The handle lives only as long as this call. QueryKey and ExportKey recurse after it has
  // returned, so no parent key stays open while the keys below are walked.
  OpenKey key;
  long status = key.OpenToRead(name.root, name.path);
  if (status != trq::os::kStoreOk) return status;
  if ((status = trq::os::StoreListValues(key.get(), values)) != trq::os::kStoreOk) return status;
  return trq::os::StoreListSubkeys(key.get(), subkeys);
}

// Prints a key before the keys below it. A key's own lines come out only after all of it has been
// read, but when a deeper key fails, the keys above and before it are already on the output.
long QueryKey(const KeyName& name, bool recursive) {
  std::vector<StoreValue> values;
  std::vector<StoreText> subkeys;
  long status = ReadKey(name, &values, &subkeys);
  if (status != trq::os::kStoreOk) return status;
  std::cout << name.Full() << "\n";
  for (const StoreValue& value : values) PrintValue(value);
  std::cout << "\n";
  for (const StoreText& subkey : subkeys) {
    KeyName child = name.Child(ToUtf8(subkey));
    if (recursive) {
      // The first failure ends the whole walk. Its status travels up to Query, whose message names
      // the key the walk began at.
      if ((status = QueryKey(child, true)) != trq::os::kStoreOk) return status;
    } else {
      std::cout << child.Full() << "\n";
    }
  }
  return trq::os::kStoreOk;
}

int Query(const KeyName& name, const Options& options) {
  if (!options.hasValue) {
    long status = QueryKey(name, options.recursive);
    return status == trq::os::kStoreOk ? kOk : StoreFailure("cannot query " + name.Full(), status);
  }
  OpenKey key;
  long status = key.OpenToRead(name.root, name.path);
  if (status != trq::os::kStoreOk) return StoreFailure("cannot open " + name.Full(), status);
  StoreValue value;
  // The line printed at the end shows the name as the user typed it, not as the store spells it.
  value.name = FromUtf8(options.value);
  uint32_t size = 0;
  // The first call passes no buffer and only learns the kind and the length; the second fetches
  // the data into a vector of that length.
  status = trq::os::StoreQueryValue(key.get(), value.name.c_str(), &value.kind, nullptr, &size);
  if (status == trq::os::kStoreOk) {
    value.data.resize(size);
    status = trq::os::StoreQueryValue(key.get(), value.name.c_str(), &value.kind, value.data.data(), &size);
    // `size` is set again by the second call, so the vector follows the length that was really
    // delivered.
    value.data.resize(size);
  }
  // The key is open by now, so "not found" can only mean the value. It is reported without the
  // store's location, which StoreFailure would add.
  if (status == trq::os::kStoreNotFound) return Fail("no value '" + options.value + "' in " + name.Full(), kFailed);
  if (status != trq::os::kStoreOk) return StoreFailure("cannot read " + options.value + " in " + name.Full(), status);
  std::cout << name.Full() << "\n";
  PrintValue(value);
  return kOk;
}

// ---- add and delete ---------------------------------------------------------------

long WriteValue(HKEY key, const std::string& name, uint32_t kind, const std::vector<uint8_t>& data) {
  return trq::os::StoreSetValue(key, FromUtf8(name).c_str(), kind, data.data(), static_cast<uint32_t>(data.size()));
}

// Everything on the command line is checked before the store is opened, so a bad type or number
// creates no key.
int Add(const KeyName& name, const Options& options) {
  if (name.path.empty()) return Fail("add needs a key below the root", kUsage);
  if ((options.hasType || options.hasData) && !options.hasValue)
    return Fail("/t and /d need /v NAME (default values are not supported)", kUsage);
  uint32_t kind = trq::os::kKindString;
  std::vector<uint8_t> data;
  if (options.hasValue) {
    std::string type = options.hasType ? Upper(options.type) : "REG_SZ";
    if (type == "REG_SZ") {
      // Without /d `options.data` is empty, and the value is written as just a terminator.
      data = StringBytes(options.data);
    } else if (type == "REG_DWORD") {
      uint32_t number = 0;
      if (!options.hasData) return Fail("REG_DWORD needs /d NUMBER", kUsage);
      if (!ParseDword(options.data, &number))
        return Fail("bad REG_DWORD data '" + options.data + "': give 0..4294967295 or 0x0..0xffffffff", kUsage);
      kind = trq::os::kKindDword;
      data = DwordBytes(number);
    } else {
      return Fail("unsupported type '" + options.type + "': use REG_SZ or REG_DWORD", kUsage);
    }
  }
  OpenKey key;
  // With `create` true this makes the key and its missing parents. When there is no /v, that is
  // the entire job.
  long status = key.OpenToWrite(name.root, name.path, true);
  if (status != trq::os::kStoreOk) return StoreFailure("cannot create " + name.Full(), status);
  // The key exists by this point, and it is not taken back if the value can't be written.
  if (options.hasValue && (status = WriteValue(key.get(), options.value, kind, data)) != trq::os::kStoreOk)
    return StoreFailure("cannot write " + options.value + " in " + name.Full(), status);
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

int Delete(const KeyName& name, const Options& options) {
  long status;
  if (options.hasValue) {
    OpenKey key;
    // `create` is false, so deleting a value from a missing key fails instead of making that key.
    status = key.OpenToWrite(name.root, name.path, false);
    if (status != trq::os::kStoreOk) return StoreFailure("cannot open " + name.Full(), status);
    status = trq::os::StoreDeleteValue(key.get(), FromUtf8(options.value).c_str());
    if (status != trq::os::kStoreOk)
      return StoreFailure("cannot delete " + options.value + " in " + name.Full(), status);
  } else {
    // An empty path stands for the root itself, and the tree deletion below would then be aimed at
    // everything under it. Deleting one value with /v does not pass this check.
    if (name.path.empty()) return Fail("refusing to delete a whole root", kUsage);
    status = trq::os::StoreDeleteTree(name.root, FromUtf8(name.path).c_str());
    if (status != trq::os::kStoreOk) return StoreFailure("cannot delete " + name.Full(), status);
  }
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

// ---- export and import ----------------------------------------------------------

const char kFileHeader[] = "Windows Registry Editor Version 5.00";

// Puts a backslash before each backslash and quote: C:\a becomes "C:\\a". Unquote undoes this, so
// a change to the escaping must be made in both.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes a key's block before those of its subkeys. A key without values still gets its bracketed
// line, so that an import creates it again.
long ExportKey(const KeyName& name, std::ostream& out) {
  std::vector<StoreValue> values;
  std::vector<StoreText> subkeys;
  long status = ReadKey(name, &values, &subkeys);
  if (status != trq::os::kStoreOk) return status;
  out << "\n[" << name.Full() << "]\n";
  for (const StoreValue& value : values) {
    out << Quote(ToUtf8(value.name)) << "=";
    if (value.kind == trq::os::kKindString) {
      out << Quote(StringData(value.data));
    } else if (value.kind == trq::os::kKindDword && value.data.size() == 4) {
      char text[16];
      // Padded to 8 digits, so 16 is written as dword:00000010. With the terminator that takes 15
      // of the 16 bytes.
      snprintf(text, sizeof text, "dword:%08x", DwordData(value.data));
      out << text;
    } else {
      // The kind is written in hexadecimal, which ParseValueData expects: kind 11 becomes hex(b).
      // The stream is put back to decimal because the whole recursion shares it.
      out << "hex(" << std::hex << value.kind << std::dec << "):" << Hex(value.data);
    }
    out << "\n";
  }
  for (const StoreText& subkey : subkeys) {
    if ((status = ExportKey(name.Child(ToUtf8(subkey)), out)) != trq::os::kStoreOk) return status;
  }
  return trq::os::kStoreOk;
}

int Export(const KeyName& name, const std::string& file) {
  // The export is collected in memory first. If a key can't be read, an existing file is still
  // untouched, since it is truncated only when opened further down.
  std::ostringstream text;
  text << kFileHeader << "\n";
  long status = ExportKey(name, text);
  if (status != trq::os::kStoreOk) return StoreFailure("cannot export " + name.Full(), status);
  if (file == "-") {
    std::cout << text.str();
    return std::cout.good() ? kOk : Fail("cannot write standard output", kFailed);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  // Tested after close(), because buffered text may reach the disk only then, and a failure such
  // as a full disk shows up no earlier.
  if (!out) return Fail("cannot write " + trq_tools::DisplayPath(file) + ": " + strerror(errno), kFailed);
  return kOk;
}

// One key or value line of an import file. With `deleteKey` only `key` counts; with neither
// `deleteKey` nor `hasValue` the key is just created; with `hasValue` the value `name` is deleted
// or else written from `kind` and `data`.
struct ImportStep {
  KeyName key;
  bool deleteKey = false;
  bool hasValue = false;
  bool deleteValue = false;
  std::string name;
  uint32_t kind = 0;
  std::vector<uint8_t> data;
};

// Reads a quoted string at text[*at]; advances past the closing quote.
bool Unquote(const std::string& text, size_t* at, std::string* out) {
  // `*at` moves only on success. `*out` is appended to, so it should be empty on entry, and it may
  // hold part of the text after a failure.
  if (*at >= text.size() || text[*at] != '"') return false;
  for (size_t i = *at + 1; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // The character after a backslash is taken literally, which keeps an escaped quote from
      // ending the string. There are no other escapes: \n gives the letter n.
      out->push_back(text[++i]);
    } else if (text[i] == '"') {
      *at = i + 1;
      return true;
    } else {
      out->push_back(text[i]);
    }
  }
  // The text ended before a closing quote was found.
  return false;
}

// Separators are dropped before the digits are paired, so "01,ff" and "01ff" give the same two
// bytes. An empty text is valid and gives no bytes; an odd number of digits is refused.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\\') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

// The data of a value line, after its '=': "text", dword:XXXXXXXX,
// hex(K):xx,... or '-' (the value is deleted).
bool ParseValueData(const std::string& data, ImportStep* step, std::string* error) {
  if (data == "-") {
    step->deleteValue = true;
    return true;
  }
  if (!data.empty() && data[0] == '"') {
    std::string text;
    size_t pos = 0;
    // The closing quote must be the last character; even a blank after it makes the line an error.
    if (!Unquote(data, &pos, &text) || pos != data.size()) {
      *error = "bad string data";
      return false;
    }
    step->kind = trq::os::kKindString;
    step->data = StringBytes(text);
    return true;
  }
  if (data.compare(0, 6, "dword:") == 0) {
    std::string digits = data.substr(6);
    uint32_t value = 0;
    // One to eight digits are accepted, so dword:10 is 16. The "0x" put in front makes ParseDword
    // read them as hexadecimal; it would otherwise take "10" as ten.
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || !ParseDword("0x" + digits, &value)) {
      *error = "bad dword data (8 hexadecimal digits expected)";
      return false;
    }
    step->kind = trq::os::kKindDword;
    step->data = DwordBytes(value);
    return true;
  }
  if (data.compare(0, 4, "hex(") == 0 && data.find("):") != std::string::npos) {
    size_t close = data.find("):");
    // The kind stands between "hex(" and the first "):". For hex(b):01,00 it is "b", so the kind
    // is 11 and the data is 01 00.
    std::string kindText = data.substr(4, close - 4);
    if (kindText.empty() || kindText.size() > 8 ||
        kindText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        !ParseHexBytes(data.substr(close + 2), &step->data)) {
      *error = "bad hex data";
      return false;
    }
    // At most 8 hexadecimal digits got this far, so the number fits 32 bits.
    step->kind = static_cast<uint32_t>(strtoul(kindText.c_str(), nullptr, 16));
    return true;
  }
  *error = "unsupported data: use \"text\", dword:XXXXXXXX or hex(K):xx,...";
  return false;
}

// "[KEY]" (the key is created) or "[-KEY]" (it is deleted with everything
// below it). `current` becomes the key.
bool ParseKeyLine(const std::string& line, KeyName* current, ImportStep* step, std::string* error) {
  // `line` begins with '[', so it is not empty. A lone "[" fails here, which leaves at least two
  // characters for the `size() - 2` below.
  if (line.back() != ']') {
    *error = "a key line must end in ']'";
    return false;
  }
  std::string keyText = line.substr(1, line.size() - 2);
  bool remove = !keyText.empty() && keyText[0] == '-';
  if (remove) keyText.erase(0, 1);
  if (!ParseKey(keyText, current, error)) return false;
  // Same rule as in Add and Delete: a root is neither created nor deleted, so "[-HKCU]" is an
  // error rather than an order to empty it.
  if (current->path.empty()) {
    *error = "a key below the root is needed";
    return false;
  }
  step->key = *current;
  step->deleteKey = remove;
  return true;
}

// "NAME"=DATA, in the key `current`.
bool ParseValueLine(const std::string& line, const KeyName& current, ImportStep* step, std::string* error) {
  step->key = current;
  step->hasValue = true;
  if (line[0] == '@') {
    *error = "default values are not supported";
    return false;
  }
  size_t at = 0;
  // The '=' must follow the closing quote directly. The bound is tested first because the line may
  // end at that quote.
  if (!Unquote(line, &at, &step->name) || at >= line.size() || line[at] != '=') {
    *error = "expected \"NAME\"=DATA";
    return false;
  }
  return ParseValueData(line.substr(at + 1), step, error);
}

// Reads a whole .reg file into steps before anything is applied, so that a
// bad line leaves the store as it was.
bool ParseImport(std::istream& in, std::vector<ImportStep>* steps, std::string* error) {
  std::string line;
  int number = 0;
  bool header = false;
  bool inKey = false;  // a key that takes values: the last key line, not a deletion
  KeyName current;
  while (std::getline(in, line)) {
    ++number;
    // getline splits at '\n' only, so a file with Windows line ends leaves a '\r' on each line,
    // and the header would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A UTF-8 byte order mark can stand only at the very start of the file; left in place it would
    // spoil the header comparison.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and ';' comments are skipped before the header is looked for, so they may
    // precede it. They still count in `number`, which keeps the reported line right.
    if (start == std::string::npos || line[start] == ';') continue;
    line = line.substr(start);
    std::string lineError;
    ImportStep step;
    if (!header) {
      header = line == kFileHeader;
      if (!header) lineError = std::string("expected the header '") + kFileHeader + "'";
    } else if (line[0] == '[') {
      if (ParseKeyLine(line, &current, &step, &lineError)) {
        // After "[-KEY]" value lines are refused until the next "[KEY]" line, since they would
        // otherwise create the deleted key again.
        inKey = !step.deleteKey;
        steps->push_back(step);
      }
    } else if (!inKey) {
      lineError = "a value line outside a key";
    } else if (ParseValueLine(line, current, &step, &lineError)) {
      steps->push_back(step);
    }
    // An empty `lineError` is the sign of success here, so each helper that returns false must
    // also set a message, or its line would be dropped silently.
    if (!lineError.empty()) {
      *error = "line " + std::to_string(number) + ": " + lineError;
      return false;
    }
  }
  // Reached with no header when the file holds nothing but blank lines and comments, or nothing at
  // all.
  if (!header) {
    *error = "the file is empty or has no header";
    return false;
  }
  return true;
}

int Import(const std::string& file) {
  std::vector<ImportStep> steps;
  std::string error;
  bool parsed;
  if (file == "-") {
    parsed = ParseImport(std::cin, &steps, &error);
  } else {
    std::ifstream in(file, std::ios::binary);
    // A file that can't be opened gives status 1, while one with wrong contents gives status 2
    // below.
    if (!in) return Fail("cannot read " + trq_tools::DisplayPath(file) + ": " + strerror(errno), kFailed);
    parsed = ParseImport(in, &steps, &error);
  }
  if (!parsed)
    return Fail(
        (file == "-" ? "standard input" : trq_tools::DisplayPath(file)) + ": " + error + "; nothing was imported",
        kUsage);
  // Steps are applied in file order, and the first failure stops the import. Only parsing is
  // all-or-nothing: steps applied before a store error stay in place.
  for (const ImportStep& step : steps) {
    long status;
    if (step.deleteKey) {
      status = trq::os::StoreDeleteTree(step.key.root, FromUtf8(step.key.path).c_str());
      // A key that is already gone is the result the file asked for, so importing the same file
      // twice works. Missing values are treated the same way below.
      if (status == trq::os::kStoreNotFound) status = trq::os::kStoreOk;
      if (status != trq::os::kStoreOk) return StoreFailure("cannot delete " + step.key.Full(), status);
      continue;
    }
    OpenKey key;
    // Each step opens its key anew and creates it if needed. For a plain "[KEY]" line this is all
    // there is to do.
    status = key.OpenToWrite(step.key.root, step.key.path, true);
    if (status != trq::os::kStoreOk) return StoreFailure("cannot create " + step.key.Full(), status);
    if (!step.hasValue) continue;
    if (step.deleteValue) {
      status = trq::os::StoreDeleteValue(key.get(), FromUtf8(step.name).c_str());
      if (status == trq::os::kStoreNotFound) status = trq::os::kStoreOk;
    } else {
      status = WriteValue(key.get(), step.name, step.kind, step.data);
    }
    if (status != trq::os::kStoreOk)
      return StoreFailure("cannot write " + step.name + " in " + step.key.Full(), status);
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kHelp;
    return kUsage;
  }
  std::string first = Lower(argv[1]);
  if (first == "/?" || first == "help") {
    std::cout << kHelp;
    return kOk;
  }
  Options options;
  int status = ParseCommandLine(argc, argv, &options);
  if (status == kHelpRequested) {
    std::cout << kHelp;
    return kOk;
  }
  if (status != kOk) return status;
  if (options.positional.empty()) return Fail("which command? (see trqreg --help)", kUsage);
  std::string given = options.positional[0];
  std::string command = Lower(given);
  options.positional.erase(options.positional.begin());

  if (command == "import") {
    if (options.positional.size() != 1) return Fail("import needs one FILE (see trqreg --help)", kUsage);
    return Import(options.positional[0]);
  }
  size_t wanted = command == "export" ? 2 : 1;
  if (command != "query" && command != "add" && command != "delete" && command != "export")
    return Fail("unknown command '" + given + "' (see trqreg --help)", kUsage);
  if (options.positional.size() != wanted)
    return Fail(command + (wanted == 2 ? " needs KEY and FILE" : " needs one KEY") + " (see trqreg --help)", kUsage);
  KeyName key;
  std::string error;
  if (!ParseKey(options.positional[0], &key, &error)) return Fail(error, kUsage);
  if (command == "query") return Query(key, options);
  if (command == "add") return Add(key, options);
  if (command == "delete") return Delete(key, options);
  return Export(key, options.positional[1]);
}
