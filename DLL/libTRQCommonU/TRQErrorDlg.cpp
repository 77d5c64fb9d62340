// The error dialog: a message with as much of the thread's last failure as
// the configured style asks for.
//
// The style is the value "Style" below TESVOR\COMMON\ErrorHandle of
// HKEY_LOCAL_MACHINE, read afresh on every call (0 when it cannot be read):
// 0 shows the message alone, 1 adds the error code, any other value adds the
// executable and the failure point as well.
#include "TRQCommon.h"
#include "error_record.h"
#include "failure.h"
#include "os/os.h"
#include "wformat.h"
#include "wtext.h"

namespace trq {
namespace {

constexpr const Char* kUnit = unit::kTRQErrorDlg;

constexpr size_t kTextCapacity = 512;
constexpr size_t kCaptionCapacity = 64;

constexpr unsigned int kStyleMessageOnly = 0;
constexpr unsigned int kStyleWithCode = 1;

unsigned int ShowErrorDialog(unsigned int type, const Char* message) {
  Char caption[kCaptionCapacity];
  ExecutablePath(caption, kCaptionCapacity);

  // Read before the record is looked up: a failed read lands in the record
  // (and leaves the style 0, so it never shows in this box).
  unsigned int style = kStyleMessageOnly;
  TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), TRQ_TEXT("ErrorHandle"),
                          TRQ_TEXT("Style"), kStyleMessageOnly, &style);
  const _TRQErrorInfo* record = ThreadRecord();
  const Char* text = message != nullptr ? message : TRQ_TEXT("");

  Char box[kTextCapacity];
  if (style == kStyleMessageOnly) {
    Format(box, kTextCapacity, TRQ_TEXT("%s"), text);
  } else if (record == nullptr) {
    Format(box, kTextCapacity, TRQ_TEXT("%s\nERROR=???"), text);
  } else if (style == kStyleWithCode) {
    Format(box, kTextCapacity, TRQ_TEXT("%s\nERROR=%#08x"), text, record->errorCode);
  } else {
    Format(box, kTextCapacity, TRQ_TEXT("%s\nERROR=%#08x\nApp.=%s\nAT=0x%04x:%s:%d:%s"), text, record->errorCode,
           caption, record->moduleNo, record->fileName, record->line, record->funcName);
  }
  return os::ShowMessageBox(box, caption, type);
}

}  // namespace
}  // namespace trq

// The box's answer, or 0 when it cannot be shown, an exception that stops the
// call included.
extern "C" TRQ_API unsigned int TRQDispErrorDlg(unsigned int type, const TRQ_WCHAR* message) {
  unsigned int answer = 0;
  trq::Guard(trq::kUnit, TRQ_TEXT("TRQDispErrorDlg"), [&] { answer = trq::ShowErrorDialog(type, message); });
  return answer;
}
