// A fixed local time for tests that date files: noon of a day, so that no
// zone offset moves it to another date.
#ifndef TRQ_TEST_SUPPORT_LOCAL_NOON_H_
#define TRQ_TEST_SUPPORT_LOCAL_NOON_H_

#include <time.h>

namespace trq_test {

// Local noon of `year`-`month`-`day` (month 1-12).
inline time_t LocalNoon(int year, int month, int day) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return mktime(&t);
}

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_LOCAL_NOON_H_
