// A small service program for the tests of the service-control module: it
// runs under the service control manager through the same module as
// trqlogd.exe, with a body whose stop the test steers through files.
//
//   probe_service --install NAME DIR [exit CODE]   register (run with the rest)
//   probe_service --uninstall NAME
//   probe_service --service NAME DIR [exit CODE | setup]   (the manager starts this)
//
// Running, it writes DIR\running. Asked to stop, it drains until the test
// makes DIR\release, reporting progress every 100 ms, then writes
// (DIR\stop-requested tells that the stop request came)
// DIR\drained and returns 0. With "exit CODE" it returns CODE at once
// instead, as a server that cannot start does. With "setup" it reports
// RUNNING itself, once the test makes DIR\set-up (as a server does once it
// listens), and returns 2 where that does not come within a minute.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/win32/service_control.h"

namespace {

std::wstring Wide(const char* text) {
  std::wstring out;
  while (*text != 0) out += static_cast<wchar_t>(static_cast<unsigned char>(*text++));
  return out;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void Touch(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
}

int Fail(const std::string& why) {
  fprintf(stderr, "probe_service: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trqlogd::os;
  if (argc < 3) return Fail("usage: probe_service --install|--uninstall|--service NAME [DIR [exit CODE]]");
  const std::string command = argv[1];
  const std::wstring name = Wide(argv[2]);
  if (command == "--uninstall") {
    Outcome why = Uninstall(name, 20000);
    return why.empty() ? 0 : Fail(why);
  }
  if (argc < 4) return Fail("a directory is needed");
  const std::wstring dir = Wide(argv[3]);
  const int exit_code = argc >= 6 && std::string(argv[4]) == "exit" ? atoi(argv[5]) : -1;
  const bool reports_running = argc >= 5 && std::string(argv[4]) == "setup";
  if (command == "--install") {
    ServiceDefinition d;
    d.name = name;
    d.display_name = L"TRQ service-control probe";
    d.description = L"Test program of the service-control module.";
    d.program = ProgramPath();
    d.arguments = L"--service " + name + L" \"" + dir + L"\"";
    if (exit_code >= 0) d.arguments += L" exit " + std::to_wstring(exit_code);
    Outcome why = Install(d);
    return why.empty() ? 0 : Fail(why);
  }
  if (command != "--service") return Fail("unknown command " + command);

  std::atomic<bool> stop{false};
  ServiceBody body;
  body.run = [&]() -> int {
    Touch(dir + L"\\running");
    if (exit_code >= 0) return exit_code;
    if (reports_running) {
      for (int i = 0; !Exists(dir + L"\\set-up"); ++i) {
        if (i == 600) return 2;
        Sleep(100);
      }
      ReportRunning();
    }
    while (!stop.load()) Sleep(20);
    while (!Exists(dir + L"\\release")) {
      ReportStopProgress();
      Sleep(100);
    }
    Touch(dir + L"\\drained");
    return 0;
  };
  body.request_stop = [&] {
    Touch(dir + L"\\stop-requested");
    stop.store(true);
  };
  body.reports_running = reports_running;
  Outcome why;
  int code = RunAsService(name, body, &why);
  if (code < 0) return Fail(why);
  return code;
}
