// The installer's edit of a services(5)-format file: the log service's
// entry ("KTESvorlog 5000/tcp", log_service_contract.h), added where the
// file lacks one and removed again by the uninstaller. Pure text work on
// the file's bytes, so that both builds test it; reading and replacing the
// file is the caller's (os/win32/service_control.cpp).
//
// The rules that keep the file as its owner left it:
// - An entry is present when any line names the service, as its name or as
//   an alias, with the protocol (case-insensitively, as lookups compare).
//   A present entry wins: nothing is added, whatever its port.
// - The added line carries a comment that marks it as the installer's own;
//   only a line that is byte for byte that line is ever removed, so an entry
//   that was there before, or one an administrator edited, stays.
// - The line is appended with the line ending the file already uses (CRLF
//   where its first line ends so). Where the last line has no line ending,
//   the added line goes after a new line ending and gets none itself, and
//   its removal takes that line ending with it: add then remove gives the
//   bytes that were there before.
#ifndef TRQLOGD_SERVICES_FILE_EDIT_H_
#define TRQLOGD_SERVICES_FILE_EDIT_H_

#include <string>

namespace trqlogd {

// The line the installer adds, without a line ending: the entry of the
// installed port (5000/tcp, which the library and the service reach with
// its bytes exchanged, at 34835) and the installer's mark.
std::string InstalledServicesLine();

// True when some line of `text` names `service` (name or alias) with
// `protocol`.
bool HasServicesEntry(const std::string& text, const std::string& service, const std::string& protocol);

// `text` with the installer's line added; `*added` false (and `text`
// unchanged) where an entry for the log service is present.
std::string AddServicesEntry(const std::string& text, bool* added);

// `text` without the installer's own line; `*removed` false (and `text`
// unchanged) where that exact line is not there.
std::string RemoveServicesEntry(const std::string& text, bool* removed);

}  // namespace trqlogd

#endif  // TRQLOGD_SERVICES_FILE_EDIT_H_
