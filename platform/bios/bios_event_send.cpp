// Board events: through the controller's driver, or as one-character
// commands on the controller's serial line.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "zorv.h"
#include "../zorv_internal.h"

namespace {

using zorv::Descriptor;

struct SerialCommand {
    int iEvent;
    std::string_view bytes;
    useconds_t pauseUs;  // waited before the line is opened
};

// Only two commands pause before the line is opened: 1.2 s for 0x5301 and 0.6 s for 0x5302.
constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4", 0},       {0x4003, "5", 0},      {0x5100, "B", 0},   {0x5101, "@", 0},
    {0x5102, "A", 0},       {0x5200, "8", 0},      {0x5201, ":", 0},   {0x5202, ";", 0},
    {0x5203, "7", 0},       {0x5204, "9", 0},      {0x5205, "LA1", 0}, {0x5206, "LA2", 0},
    {0x5207, "LA3", 0},     {0x5301, "3", 1200000}, {0x5302, "2", 600000}, {0x5400, "1", 0},
    {0x5500, "q", 0},       {0x5600, "p", 0},      {0x5700, "s", 0},   {0x5701, "r", 0},
    {0x5800, "u", 0},       {0x5801, "t", 0},
};

// An exact table match wins. Otherwise the event's second byte decides: 0x0812 gives 0x08 and
// sends "8", 0x0905 gives 0x09 and sends ";". Any other event sends a single NUL byte.
SerialCommand CommandOf(int iEvent) {
    for (const auto &c : kSerialCommands)
        if (c.iEvent == iEvent) return c;
    switch ((iEvent >> 8) & 0xFF) {
    case 0x08:
    case 0x10: return {iEvent, "8", 0};
    case 0x09:
    case 0x11: return {iEvent, ";", 0};
    }
    // The explicit length of 1 is needed; a string_view built from "\0" alone would be empty.
    return {iEvent, std::string_view("\0", 1), 0};
}

int SendOverUart(int iEvent) {
    SerialCommand command = CommandOf(iEvent);
    if (command.pauseUs) usleep(command.pauseUs);
    Descriptor tty(open(ZORV_BIOS_UART, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.ok()) {
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    // The setup result is not checked; the command is written either way.
    UartTtySetup(tty.get());
    // A command of which only a part reached the line is not sent.
    ssize_t written = VLIBCProcWrite(tty.get(), command.bytes.data(), command.bytes.size());
    if (written != static_cast<ssize_t>(command.bytes.size())) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int SendToDriver(int iEvent, int iLen, const char *pData) {
    BIOS_EVENT event;
    memset(&event, 0, sizeof(event));
    event.iEvent = iEvent;
    event.iLen = iLen;
    // At most min(iLen, size - 1) bytes are copied, so with iLen 0 nothing is copied, and the last
    // byte is always NUL.
    if (pData != nullptr)
        strncpy(event.szData, pData, static_cast<size_t>(std::min(iLen, static_cast<int>(sizeof(event.szData)) - 1)));
    event.szData[sizeof(event.szData) - 1] = '\0';
    Descriptor bios(ZORVBiosOpen());
    if (!bios.ok()) return -1;
    // The ioctl result is returned unchanged, and Descriptor closes the device on return.
    return ioctl(bios.get(), ZORV_BIOS_EVENT, &event);
}

}  // namespace

extern "C" int ZORVBiosEventSend(int iEvent, int iLen, const char *pData) {
    // Null data is accepted only with length 0.
    if (pData == nullptr && iLen != 0) return -1;
    int blUart = VLIBCConfSupportUart2();
    // A negative length returns 0 without sending anything. The serial path ignores iLen and pData
    // and sends only the event's bytes.
    if (iLen < 0) return 0;
    return blUart ? SendOverUart(iEvent) : SendToDriver(iEvent, iLen, pData);
}
