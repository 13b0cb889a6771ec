/*
 * Formats a std::tm with fixed English day and month abbreviations through snprintf, so the output
 * does not depend on the locale the way strftime's does.
 */
#include "platform/time_text.h"

#include <cstdio>

namespace kv {

std::string EnglishDateTime(const std::tm& tm) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // The double modulo maps out-of-range fields into the tables: tm_wday -1 gives (-1 + 7) % 7 = 6,
  // which is "Sat"; tm_year 126 prints as 2026.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d",
                kDays[(tm.tm_wday % 7 + 7) % 7], tm.tm_mday, kMonths[(tm.tm_mon % 12 + 12) % 12],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace kv
