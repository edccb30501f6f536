// The system calendar commands. The calendar they stand for is a macOS
// facility; here every call ends with its fixed error and touches nothing.
#pragma once

#include <string>

#include "runtime/result.h"

namespace app_core::system_calendar {

inline constexpr const char* kOpenCalendarError = "Calendar.app can only be opened on macOS";
inline constexpr const char* kCalendarEventsError =
    "System calendar events are only available on macOS";

// Command "open_system_calendar_app" (arguments, if any, are not read).
runtime::Result<void> open_system_calendar_app();

// Command "fetch_system_calendar_events" (fromDate, toDate): the dispatch
// checks that both are texts; their values are not looked at.
runtime::Result<void> fetch_system_calendar_events(const std::string& from_date,
                                                   const std::string& to_date);

}  // namespace app_core::system_calendar
