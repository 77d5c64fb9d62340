// Sends a control to a service as `sc control NAME paramchange` does, for
// Wine, whose sc knows no "control": ControlService with
// SERVICE_CONTROL_PARAMCHANGE. Prints the service's state after it.
//
//   trqlogd_send_control.exe NAME paramchange
// Exit status 0 when the service took the control, 1 when not (said),
// 2 for a bad command line.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[2], "paramchange") != 0) {
    fprintf(stderr, "usage: trqlogd_send_control NAME paramchange\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    fprintf(stderr, "OpenSCManager failed: %lu\n", GetLastError());
    return 1;
  }
  const std::wstring name(argv[1], argv[1] + strlen(argv[1]));
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    fprintf(stderr, "OpenService %s failed: %lu\n", argv[1], GetLastError());
    CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status = {};
  const BOOL sent = ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status);
  const DWORD error = sent ? 0 : GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!sent) {
    fprintf(stderr, "ControlService(%s, SERVICE_CONTROL_PARAMCHANGE) failed: %lu\n", argv[1], error);
    return 1;
  }
  printf("%s: state %lu, controls accepted 0x%lx\n", argv[1], status.dwCurrentState, status.dwControlsAccepted);
  return 0;
}
