// The message box off Windows: written to standard error, or asked on the
// terminal with TRQ_MSGBOX=tty.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "os/os.h"
#include "os/posix/internal.h"
#include "os/test_hooks.h"
#include "os/utf8.h"

namespace trq {
namespace os {
namespace {

// UTF-8 of a terminated UTF-16 text, for a person to read.
std::string ShownText(const Char* text) { return utf8::Utf16ToUtf8(text, posix::TextLength(text)); }

struct Button {
  unsigned int id;
  const char* label;
};

// The buttons of a box type, in Windows' order; count 0 for a type Windows
// refuses.
size_t ButtonsOf(unsigned int type, const Button** buttons) {
  static const Button kOk[] = {{IDOK, "OK"}};
  static const Button kOkCancel[] = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
  static const Button kAbortRetryIgnore[] = {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
  static const Button kYesNoCancel[] = {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
  static const Button kYesNo[] = {{IDYES, "Yes"}, {IDNO, "No"}};
  static const Button kRetryCancel[] = {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
  static const Button kCancelTryContinue[] = {{IDCANCEL, "Cancel"},
                                              {IDTRYAGAIN, "Try Again"},
                                              {IDCONTINUE, "Continue"}};
  struct Set {
    const Button* buttons;
    size_t count;
  };
  static const Set kSets[] = {{kOk, 1},    {kOkCancel, 2},    {kAbortRetryIgnore, 3}, {kYesNoCancel, 3},
                              {kYesNo, 2}, {kRetryCancel, 2}, {kCancelTryContinue, 3}};
  unsigned int index = type & MB_TYPEMASK;
  if (index >= sizeof kSets / sizeof kSets[0]) return 0;
  *buttons = kSets[index].buttons;
  return kSets[index].count;
}

// Windows takes the first button when the named default does not exist.
size_t DefaultIndex(unsigned int type, size_t count) {
  size_t index = (type & MB_DEFMASK) >> 8;
  return index < count ? index : 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Asks on the terminal: the box, then the buttons by number; Enter (or end
// of input) takes the default. Returns 0 when there is no terminal.
unsigned int AskOnTerminal(const Char* text, const Char* caption, unsigned int type) {
  const Button* buttons = nullptr;
  size_t count = ButtonsOf(type, &buttons);
  if (count == 0) return 0;
  posix::UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) return 0;
  size_t chosen = DefaultIndex(type, count);
  std::string prompt = ShownText(caption) + "\n" + ShownText(text) + "\n";
  for (size_t i = 0; i < count; ++i) {
    prompt += "[" + std::to_string(i + 1) + "] " + buttons[i].label + (i == chosen ? " (default)" : "") + "  ";
  }
  prompt += "\n> ";
  for (bool asked = WriteAll(tty.get(), prompt); asked;) {
    char line[64];
    ssize_t n = read(tty.get(), line, sizeof line - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || line[0] == '\n') break;
    line[n] = 0;
    long pick = strtol(line, nullptr, 10);
    if (pick >= 1 && static_cast<size_t>(pick) <= count) {
      chosen = static_cast<size_t>(pick - 1);
      break;
    }
    asked = WriteAll(tty.get(), "> ");
  }
  return buttons[chosen].id;
}

}  // namespace

unsigned int WriteMessageBox(int fd, const Char* text, const Char* caption, unsigned int type) {
  const Button* buttons = nullptr;
  size_t count = ButtonsOf(type, &buttons);
  if (count == 0) return 0;
  if (!WriteAll(fd, ShownText(caption) + "\n" + ShownText(text) + "\n")) return 0;
  return buttons[DefaultIndex(type, count)].id;
}

unsigned int ConsoleMessageBox(const Char* text, const Char* caption, unsigned int type) {
  const char* mode = getenv("TRQ_MSGBOX");
  if (mode != nullptr && strcmp(mode, "tty") == 0) {
    unsigned int answer = AskOnTerminal(text, caption, type);
    if (answer != 0) return answer;
  }
  return WriteMessageBox(2, text, caption, type);
}

namespace {
constexpr DialogPieces kRealDialogPieces = {ConsoleMessageBox};
DialogPieces g_dialog_pieces = kRealDialogPieces;
}  // namespace

DialogPieces& dialog_pieces() { return g_dialog_pieces; }
const DialogPieces& real_dialog_pieces() { return kRealDialogPieces; }

}  // namespace os
}  // namespace trq
