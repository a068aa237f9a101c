// The board controller's power-on schedule. The caller gives local times;
// the controller keeps UTC, so an enabled schedule is converted, moving the
// weekday bits when a time crosses midnight.
#include <syslog.h>

#include <cstdlib>
#include <ctime>

#include "zorv.h"
#include "../zorv_internal.h"

namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;
// The name under which this unit records its failures.
constexpr const char *kUnit = "external/external_auto_power_on_hw_set";

bool InRange(const AUTO_POWER_ON_INFO &info) {
    if (info.iCount < 0 || info.iCount > AUTO_POWER_ON_TIME_MAX) return false;
    for (int i = 0; i < info.iCount; ++i)
        if (info.rgTime[i].ucMinute > 59 || info.rgTime[i].ucHour > 23) return false;
    return true;
}

// Seconds to add to local time to get UTC, summer time included.
long LocalToUtcOffset() {
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    long dst = 0;
    if (localtime_r(&now, &local) != nullptr && local.tm_isdst == 1) {
        local.tm_isdst = 0;
        dst = static_cast<long>(mktime(&local) - now);
    }
    return timezone - dst;
}

// Every day moves back one for day 0, stays for day 1, moves on for day 2.
uint8_t ShiftWeekdays(uint8_t ucWeekdays, int day) {
    uint8_t shifted = 0;
    for (int i = 0; i < 7; ++i)
        if (ucWeekdays & (1u << i)) shifted |= static_cast<uint8_t>(1u << ((i + day + 6) % 7));
    return shifted;
}

AUTO_POWER_ON_TIME ToUtc(const AUTO_POWER_ON_TIME &t, long offset) {
    int minuteShift = static_cast<int>((offset % 3600) / 60);
    int hourShift = static_cast<int>(offset / 3600);
    int minute = t.ucMinute + minuteShift;
    int carry = minute < 0 ? -1 : minute > 59 ? 1 : 0;
    int hour = t.ucHour + carry + hourShift + 24;
    AUTO_POWER_ON_TIME utc;
    utc.ucMinute = static_cast<uint8_t>((minute + 60) % 60);
    utc.ucHour = static_cast<uint8_t>(hour % 24);
    utc.ucWeekdays = ShiftWeekdays(t.ucWeekdays, hour / 24);
    return utc;
}

}  // namespace

extern "C" int ZORVExternalAutoPowerOnHWSet(AUTO_POWER_ON_INFO *pInfo) {
    // Argument checks first: nothing beyond the record's array is read, and
    // no time the controller cannot hold is converted or sent.
    if (pInfo == nullptr || !InRange(*pInfo)) {
        VLIBCErrorSet(VLIBC_ERR_BAD_PARAMETER, kUnit, __LINE__);
        return -1;
    }
    AUTO_POWER_ON_INFO local = {};
    local.iCount = pInfo->iCount;
    local.blEnabled = pInfo->blEnabled;
    if (pInfo->blEnabled) {
        long offset = LocalToUtcOffset();
        // Within a day of UTC a time moves by at most one day.
        if (labs(offset) >= kSecondsPerDay) {
            syslog(LOG_ERR, "%s:%d time zone offset %ld s is a day or more", kUnit, __LINE__, offset);
            VLIBCErrorSet(VLIBC_ERR_BAD_PARAMETER, kUnit, __LINE__);
            return -1;
        }
        for (int i = 0; i < pInfo->iCount; ++i) local.rgTime[i] = ToUtc(pInfo->rgTime[i], offset);
    }
    zorv::Descriptor bios(ZORVBiosOpen());
    if (!bios.ok()) return -1;
    if (ioctl(bios.get(), ZORV_BIOS_AUTO_POWER_ON, pInfo->blEnabled ? &local : pInfo) < 0) return -1;
    ZORVBiosEventSend(pInfo->blEnabled ? BIOS_EVENT_AUTO_POWERON_ON : BIOS_EVENT_AUTO_POWERON_OFF, 0, nullptr);
    return 0;
}
