/*
 * Returns the system clock's local time, down to milliseconds, from one GetLocalTime call.
 */
#include "platform/LocalTime.h"

#include <windows.h>

namespace Platform {

LocalDateTime LocalNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return LocalDateTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                         now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace Platform
