/*
 * Fails both calendar commands by copying the matching fixed text from the header into the error
 * they return.
 */
#include "app_core/system_calendar/system_calendar.h"

namespace app_core::system_calendar {

runtime::Result<void> open_system_calendar_app() {
  return runtime::Err(std::string(kOpenCalendarError));
}

runtime::Result<void> fetch_system_calendar_events(const std::string&, const std::string&) {
  return runtime::Err(std::string(kCalendarEventsError));
}

}  // namespace app_core::system_calendar
