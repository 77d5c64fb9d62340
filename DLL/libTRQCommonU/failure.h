// How the units record their own failures, and the guard that keeps every
// exception inside the interface.
#ifndef TRQ_FAILURE_H_
#define TRQ_FAILURE_H_

#include <new>
#include <type_traits>

#include "TRQCommon.h"

namespace trq {

// The units' names, as the error record shows them. A unit names itself with
// one of these rather than with its file's name, so that one unit may live in
// several files (the time stamps are part of LogInit).
namespace unit {
inline constexpr TRQ_WCHAR kGetDir[] = TRQ_TEXT("GetDir");
inline constexpr TRQ_WCHAR kLogInit[] = TRQ_TEXT("LogInit");
inline constexpr TRQ_WCHAR kLogRead[] = TRQ_TEXT("LogRead");
inline constexpr TRQ_WCHAR kLogWrite[] = TRQ_TEXT("LogWrite");
inline constexpr TRQ_WCHAR kRegistry[] = TRQ_TEXT("Registry");
inline constexpr TRQ_WCHAR kTRQError[] = TRQ_TEXT("TRQError");
inline constexpr TRQ_WCHAR kTRQErrorDlg[] = TRQ_TEXT("TRQErrorDlg");
}  // namespace unit

// Records a failure of the library itself in the calling thread's record:
// TRQ_MODULE_COMMON, the unit's name, `line` (the failure point's fixed
// number), `code` and the operation's name. Returns `code`. Allocates
// nothing but the thread's record itself, from the platform heap, and never
// throws.
unsigned int Fail(const TRQ_WCHAR* unit, unsigned int line, unsigned int code, const TRQ_WCHAR* operation) noexcept;

// What an exception that Guard stops leaves in the record, in every unit: the
// line kLineException, and TRQ_ERR_NO_MEMORY for an allocation failure
// (std::bad_alloc), kCodeException for any other exception. kCodeException is
// TRQ_ERR_INVALID_ARG, the code that TRQCloseRegistry has always given an
// exception raised while closing; the line tells the two apart.
constexpr unsigned int kLineException = 9000;
constexpr unsigned int kCodeException = TRQ_ERR_INVALID_ARG;

namespace guard {

// Marks a guarded call under way in the calling thread for its lifetime.
// Only the outermost one in a thread stops exceptions.
class Scope {
 public:
  Scope() noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  bool outermost() const { return outermost_; }

 private:
  bool outermost_;
};

template <typename Result>
Result Failed(unsigned int code) {
  if constexpr (std::is_void_v<Result>) {
    (void)code;
  } else {
    return static_cast<Result>(code);
  }
}

}  // namespace guard

// Runs the body of the exported function `operation` of `unit` and returns
// what the body returns. An exception that leaves the body goes no further:
// it is recorded (Fail at kLineException, see above), and the function
// returns its code, or nothing when it has no result. Every exported function
// runs its body through here.
//
// Where the library calls one of its own exported functions, the inner call
// lets the exception pass to the outermost one. So the exception ends the
// whole operation (no caller inside the library takes it for an ordinary
// failure, a missing registry value say, and goes on with a default), and the
// record names the call that the application made. Code that holds a
// resource across such a call releases it by a destructor.
template <typename Body>
auto Guard(const TRQ_WCHAR* unit, const TRQ_WCHAR* operation, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  guard::Scope scope;
  if (!scope.outermost()) return body();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return guard::Failed<Result>(Fail(unit, kLineException, TRQ_ERR_NO_MEMORY, operation));
  } catch (...) {
    return guard::Failed<Result>(Fail(unit, kLineException, kCodeException, operation));
  }
}

}  // namespace trq

#endif  // TRQ_FAILURE_H_
