// The stop signals on Windows: the console control handler, for Ctrl+C,
// Ctrl+Break and the closing of the console window (os/stop_signals.h).
#include "internal.h"

#include <atomic>
#include <utility>

#include "os/stop_signals.h"

namespace trqlogd {
namespace os {

namespace {

std::atomic<StopSignals::StopCallback> g_on_stop{nullptr};
std::atomic<void*> g_stop_context{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event) {
  const char* name = nullptr;
  switch (event) {
    case CTRL_C_EVENT: name = "Ctrl+C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl+Break"; break;
    case CTRL_CLOSE_EVENT: name = "the closing of its console"; break;
    default: return FALSE;  // log-off and shut-down: for services, not a console program
  }
  StopSignals::StopCallback on_stop = g_on_stop.load();
  if (on_stop != nullptr) on_stop(g_stop_context.load(), name);
  // At the closing of the console Windows ends the process as soon as
  // this returns: wait here for the stop to finish (the process ends when
  // the service returns from main), as long as Windows lets it.
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() = default;

StopSignals::~StopSignals() {
  if (handle_ == kNoSocket) return;
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_on_stop.store(nullptr);
}

bool StopSignals::Take(Poller*, void*, StopCallback on_stop, void* context, std::string* error) {
  g_stop_context.store(context);
  g_on_stop.store(on_stop);
  // A process started in a new process group ignores Ctrl+C until it says
  // otherwise; it stops the service wherever it comes from.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    *error = LastErrorText("SetConsoleCtrlHandler");
    return false;
  }
  handle_ = 0;  // the handler is set
  return true;
}

StopSignals::Received StopSignals::Read() { return Received(); }

std::thread StartThreadWithoutSignals(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace os
}  // namespace trqlogd
