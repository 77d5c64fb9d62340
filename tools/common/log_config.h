// What trqlog and trqlogd share about a product's log configuration: which
// product a program reads when none is given, and the directory of a log
// with, where it cannot be resolved, a message that names the cause, the
// store file, the key and value concerned and the command that mends it.
//
// Compiled into each program that uses it, against the library form that
// program links (trqlog the shared library, trqlogd the static one); the
// causes are found with the store calls of os/os.h and os/store_tools.h, so
// a program that links the shared library links the store's code as well.
#ifndef TRQ_TOOLS_LOG_CONFIG_H_
#define TRQ_TOOLS_LOG_CONFIG_H_

#include <string>

#include "TRQCommon.h"

namespace trq_tools {

using WideText = std::basic_string<TRQ_WCHAR>;

// The product a program reads when it is given none: TRQGetProductName's,
// so that every program of an installation agrees. `origin` says where
// the name came from (the value Product_Name, or which of the library's
// defaults and why), for the program's first diagnostic. The name is empty
// where the stored Product_Name is too long for the library.
struct ProductChoice {
  std::string name;
  std::string origin;
};
ProductChoice InstalledProduct();

// How a log's directory is looked up. trqlog reads only logs whose key
// exists below the product's COMMON key (TRQLogGetLogDir); trqlogd writes
// every log it is sent (TRQGetLogDir).
enum class LogLookup { kConfiguredLogOnly, kAnyLog };

// The directory of `log` of `product` as the library resolves it, with the
// platform's separators. False with `why` (ExplainUnresolvedLogDir) when it
// cannot be resolved.
bool ResolveLogDir(const WideText& product, const WideText& log, LogLookup lookup, std::string* dir, std::string* why);

// Why the library's lookup failed with `code`: a missing store file, a store
// the user cannot read or write, a damaged store, no TOP, a log without its
// key; each message names the store file, the key and the value and says
// what to do.
std::string ExplainUnresolvedLogDir(const WideText& product, const WideText& log, LogLookup lookup, unsigned int code);

// The command line that sets a value (`value` non-empty) or makes a key
// with this platform's registry tool (trqreg, or reg.exe on Windows, there
// with /t REG_SZ and /reg:32: the library's 32-bit view of the registry),
// every argument quoted for the shell that runs it.
std::string RegistryAddCommand(const std::string& key, const std::string& value, const std::string& data);

// `text` as one word of the shell: in single quotes off Windows (a quote
// inside as '\''), in double quotes on Windows where it needs them.
std::string ShellQuote(const std::string& text);

}  // namespace trq_tools

#endif  // TRQ_TOOLS_LOG_CONFIG_H_
