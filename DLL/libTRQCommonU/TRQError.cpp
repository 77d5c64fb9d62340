// The library entry and the per-thread error record.
//
// At load the library takes one thread-local slot; each thread's record is a
// 332-byte heap block created at its first failure and freed when the thread
// ends (or, for the unloading thread, at unload). The platform layer calls
// the three lifecycle functions below from its library entry.
//
// The library registers with no class framework at load: there is none to
// join in either build. The Windows DLL carries string resource 101 (language
// 1041) for applications that look it up through the library's module.
#include <string.h>

#include <atomic>

#include "TRQCommon.h"
#include "error_record.h"
#include "failure.h"
#include "os/os.h"
#include "wtext.h"

namespace trq {
namespace {

// Written only while loading and unloading; atomic so that a thread that
// records a failure during unload sees either the slot or none.
std::atomic<os::TlsSlot> g_slot{os::kInvalidTlsSlot};
std::atomic<uint16_t> g_default_module{0};

constexpr const TRQ_WCHAR* kUnit = unit::kTRQError;

constexpr size_t kBaseNameCapacity = 16;
constexpr size_t kOperationNameLimit = 127;

_TRQErrorInfo* ThreadRecordOrCreate(os::TlsSlot slot) {
  auto* record = static_cast<_TRQErrorInfo*>(os::TlsGet(slot));
  if (record != nullptr) return record;
  record = static_cast<_TRQErrorInfo*>(os::HeapAllocZeroed(sizeof(_TRQErrorInfo)));
  if (record == nullptr) return nullptr;
  if (!os::TlsSet(slot, record)) {
    os::HeapFree(record);
    return nullptr;
  }
  return record;
}

// The guarded calls under way in this thread (see Guard).
thread_local int t_guard_depth = 0;

void SetError(unsigned short moduleNo, const TRQ_WCHAR* sourceFile, unsigned int line, unsigned int errorCode,
              const TRQ_WCHAR* funcName) noexcept {
  os::TlsSlot slot = g_slot.load(std::memory_order_acquire);
  if (slot == os::kInvalidTlsSlot) return;
  _TRQErrorInfo* record = ThreadRecordOrCreate(slot);
  if (record == nullptr) return;

  record->moduleNo = moduleNo != 0 ? moduleNo : DefaultModuleNumber();
  // A null source path records the empty name.
  SourceBaseName(sourceFile, record->fileName, kBaseNameCapacity);
  record->line = line;
  record->errorCode = errorCode;
  memset(record->funcName, 0, sizeof(record->funcName));
  size_t n = TextLengthBounded(funcName, kOperationNameLimit);
  for (size_t i = 0; i < n; ++i) record->funcName[i] = funcName[i];
}

}  // namespace

unsigned int Fail(const TRQ_WCHAR* unit, unsigned int line, unsigned int code, const TRQ_WCHAR* operation) noexcept {
  SetError(TRQ_MODULE_COMMON, unit, line, code, operation);
  return code;
}

namespace guard {
Scope::Scope() noexcept : outermost_(t_guard_depth++ == 0) {}
Scope::~Scope() { --t_guard_depth; }
}  // namespace guard

const _TRQErrorInfo* ThreadRecord() {
  os::TlsSlot slot = g_slot.load(std::memory_order_acquire);
  if (slot == os::kInvalidTlsSlot) return nullptr;
  return static_cast<const _TRQErrorInfo*>(os::TlsGet(slot));
}

void SetDefaultModuleNumber(uint16_t moduleNo) { g_default_module.store(moduleNo, std::memory_order_relaxed); }
uint16_t DefaultModuleNumber() { return g_default_module.load(std::memory_order_relaxed); }

namespace os {

bool OnProcessAttach() {
  TlsSlot slot = TlsAlloc();
  if (slot == kInvalidTlsSlot) return false;
  g_slot.store(slot, std::memory_order_release);
  return true;
}

void OnThreadDetach() {
  TlsSlot slot = g_slot.load(std::memory_order_acquire);
  if (slot == kInvalidTlsSlot) return;
  void* record = TlsGet(slot);
  if (record == nullptr) return;
  HeapFree(record);
  TlsSet(slot, nullptr);
}

void OnProcessDetach() {
  if (g_slot.load(std::memory_order_acquire) == kInvalidTlsSlot) return;
  OnThreadDetach();
  TlsFree(g_slot.exchange(kInvalidTlsSlot, std::memory_order_acq_rel));
}

}  // namespace os
}  // namespace trq

extern "C" {

TRQ_API void _TRQSetError(unsigned short moduleNo, const TRQ_WCHAR* sourceFile, unsigned int line,
                          unsigned int errorCode, const TRQ_WCHAR* funcName) {
  trq::Guard(trq::kUnit, TRQ_TEXT("_TRQSetError"),
             [&] { trq::SetError(moduleNo, sourceFile, line, errorCode, funcName); });
}

TRQ_API void _TRQSetErrorC(unsigned short moduleNo, const TRQ_WCHAR* sourceFile, unsigned int line,
                           unsigned int errorCode, const TRQ_WCHAR* funcName) {
  _TRQSetError(moduleNo, sourceFile, line, errorCode, funcName);
}

TRQ_API void TRQGetError(_TRQErrorInfo* info) {
  trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetError"), [&] {
    const _TRQErrorInfo* record = trq::ThreadRecord();
    if (record == nullptr || info == nullptr) return;
    memcpy(info, record, sizeof(_TRQErrorInfo));
  });
}

}  // extern "C"
