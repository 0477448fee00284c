#pragma once

namespace Platform {

struct LocalDateTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;   // 0 to 23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The local date and time now, as the system's clock and time zone give it.
LocalDateTime LocalNow();

}  // namespace Platform
