// The message box on Windows.
#include "os/win32/internal.h"

namespace trq {
namespace os {
namespace {

unsigned int RealMessageBox(const Char* text, const Char* caption, unsigned int type) {
  return static_cast<unsigned int>(MessageBoxW(nullptr, text, caption, type));
}

constexpr DialogPieces kRealDialogPieces = {RealMessageBox};
// The table in use starts as a copy of the constant one, so an entry replaced through
// dialog_pieces() can be put back from real_dialog_pieces().
DialogPieces g_dialog_pieces = kRealDialogPieces;

}  // namespace

DialogPieces& dialog_pieces() { return g_dialog_pieces; }
const DialogPieces& real_dialog_pieces() { return kRealDialogPieces; }

}  // namespace os
}  // namespace trq
