// Reads back the failure actions that the service control manager keeps for
// a service, as `sc qfailure` shows them, in one line:
//
//   failure_actions_probe NAME
//   reset=86400 actions=restart/5000,restart/5000,restart/5000,none/0 non-crash=1
//
// Exits 0 with the line, 1 when the service cannot be opened, 77 when the
// manager keeps no failure actions that can be read (Wine's answers
// ERROR_INVALID_LEVEL), with the reason on standard error.
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

const char* ActionName(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_NONE: return "none";
    case SC_ACTION_RESTART: return "restart";
    case SC_ACTION_REBOOT: return "reboot";
    case SC_ACTION_RUN_COMMAND: return "run";
    default: return "other";
  }
}

// The configuration `level` of the service, or false with the error in
// *code.
bool Query(SC_HANDLE service, DWORD level, std::vector<BYTE>* data, DWORD* code) {
  DWORD needed = 0;
  data->assign(8192, 0);
  if (QueryServiceConfig2W(service, level, data->data(), static_cast<DWORD>(data->size()), &needed)) return true;
  *code = GetLastError();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: failure_actions_probe NAME\n");
    return 2;
  }
  std::wstring name;
  for (const char* p = argv[1]; *p != 0; ++p) name += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG) : nullptr;
  if (service == nullptr) {
    fprintf(stderr, "failure_actions_probe: cannot open the service %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<BYTE> data;
  DWORD code = 0;
  if (!Query(service, SERVICE_CONFIG_FAILURE_ACTIONS, &data, &code)) {
    fprintf(stderr, "failure_actions_probe: QueryServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS): error %lu%s\n", code,
            code == ERROR_INVALID_LEVEL ? " (this service manager keeps no failure actions)" : "");
    return code == ERROR_INVALID_LEVEL ? 77 : 1;
  }
  const SERVICE_FAILURE_ACTIONSW* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(data.data());
  std::string line = "reset=" + std::to_string(actions->dwResetPeriod) + " actions=";
  for (DWORD i = 0; i < actions->cActions; ++i) {
    if (i > 0) line += ",";
    line += std::string(ActionName(actions->lpsaActions[i].Type)) + "/" + std::to_string(actions->lpsaActions[i].Delay);
  }
  std::vector<BYTE> flag;
  if (Query(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, &code)) {
    line += " non-crash=" +
            std::to_string(
                reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())->fFailureActionsOnNonCrashFailures);
  } else {
    line += " non-crash=unknown";
  }
  printf("%s\n", line.c_str());
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
