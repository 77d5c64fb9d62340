// The Event Log side of the diagnostics: every class of message has its
// entry in the message table built into trqlogd.exe (linked into this test
// too), whose text is the message itself, and the Event Log takes an event
// of every class at every level.
#include <gtest/gtest.h>

#include <string>

#include "diag.h"
#include "os/event_log.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace trqlogd {
namespace {

TEST(EventLogTest, EveryClassHasItsMessageWhoseTextIsTheMessage) {
#if !defined(_WIN32)
  GTEST_SKIP() << "the message table is trqlogd.exe's: Windows only";
#else
  for (const EventClass& c : kEventClasses) {
    SCOPED_TRACE(c.name);
    const wchar_t* inserts[] = {L"the whole message, 100% of it"};
    wchar_t text[256] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                                   static_cast<DWORD>(c.event), 0, text, 256,
                                   reinterpret_cast<va_list*>(const_cast<wchar_t**>(inserts)));
    ASSERT_GT(n, 0u) << "no entry for id " << static_cast<unsigned>(c.event) << ": error " << GetLastError();
    std::wstring got(text, n);
    while (!got.empty() && (got.back() == L'\n' || got.back() == L'\r')) got.pop_back();
    EXPECT_TRUE(got == inserts[0]);
  }
#endif
}

TEST(EventLogTest, TheEventLogTakesEveryClassAtEveryLevel) {
#if !defined(_WIN32)
  GTEST_SKIP() << "no Event Log off Windows";
#else
  std::string why;
  ASSERT_TRUE(os::OpenEventSource(&why)) << why;
  for (const EventClass& c : kEventClasses) {
    for (os::EventLevel level : {os::EventLevel::kInformation, os::EventLevel::kWarning, os::EventLevel::kError}) {
      EXPECT_TRUE(os::ReportToEventLog(level, static_cast<uint32_t>(c.event), std::string("test of ") + c.name, &why))
          << c.name << ": " << why;
    }
  }
  os::CloseEventSource();
  EXPECT_FALSE(os::ReportToEventLog(os::EventLevel::kError, 3, "after the close", &why));
#endif
}

}  // namespace
}  // namespace trqlogd
