// Dates as text with English day and month names, whatever the locale.
#pragma once

#include <ctime>
#include <string>

namespace kv {

// "Sat, 12 Dec 2026 16:25:43" (strftime's "%a, %d %b %Y %H:%M:%S" in the C locale).
std::string EnglishDateTime(const std::tm& tm);

}  // namespace kv
