// The board controller: board events through the driver and over the serial
// line, the serial line's settings, and the power-on schedule with its
// conversion from local time to UTC.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "appliance_support.h"
#include "zorv.h"

using namespace appliance;

namespace {

// Marks the board as one whose events go over the serial line. Tests that call this expect command
// bytes on the line and no driver requests. Tests without it see driver requests.
void SetSerialBoard() { WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"supportuart2", "yes"}}); }

// Rebuilds the fixed-size record that a journaled driver request carried. A size mismatch fails
// the test but still yields a record, zero-filled past the bytes that arrived and cut short if
// more arrived, so later checks read defined bytes.
template <typename T>
T RecordOf(const FlashOp &op) {
    std::string in = op.In();
    T record;
    EXPECT_EQ(in.size(), sizeof(T));
    memset(&record, 0, sizeof(record));
    memcpy(&record, in.data(), std::min(in.size(), sizeof(T)));
    return record;
}

// Lists the operations made on the controller device, in journal order, and drops those on other
// devices. A test can then assert that the driver was untouched (an empty list) or check the exact
// open, request and close sequence.
std::vector<std::string> ControllerOps() {
    std::vector<std::string> ops;
    for (const auto &op : FlashJournal())
        if (op.device == "/dev/zorvbios") ops.push_back(op.op);
    return ops;
}

// The struct's fields run minute, hour, weekdays, so the braces take the arguments in that order.
AUTO_POWER_ON_TIME Time(int hour, int minute, int weekdays) {
    return {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), static_cast<uint8_t>(weekdays)};
}

// Renders an entry as "HH:MM/0xWW" so a failed comparison prints readable times; Time(23, 30,
// 0x40) shows as "23:30/0x40".
std::string Show(const AUTO_POWER_ON_TIME &t) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%02u:%02u/0x%02x", t.ucHour, t.ucMinute, t.ucWeekdays);
    return buf;
}

// A schedule whose unused entries are not zero, so that a test sees whether
// they travel.
AUTO_POWER_ON_INFO Schedule(bool enabled, const std::vector<AUTO_POWER_ON_TIME> &times) {
    AUTO_POWER_ON_INFO info;
    // Filling with 0xEE first gives every entry past times.size(), and any padding, a non-zero
    // pattern. The enabled-schedule tests use it to prove those bytes are zeroed before sending,
    // and the disabled test to prove they pass unchanged.
    memset(&info, 0xEE, sizeof(info));
    // The count comes from the vector and is not checked against the array here; the out-of-range
    // tests overwrite it afterwards.
    info.iCount = static_cast<int32_t>(times.size());
    info.blEnabled = enabled ? 1 : 0;
    for (size_t i = 0; i < times.size(); ++i) info.rgTime[i] = times[i];
    return info;
}

void SetZone(const char *tz) {
    setenv("TZ", tz, 1);
    // tzset makes the library re-read TZ now, so each case converts with the zone just set rather
    // than one cached from an earlier case.
    tzset();
}

class BoardController : public ::testing::Test {
protected:
    // Brings up the simulated flash, whose layout provides the controller device, then clears the
    // journal and syslog so only later activity is checked. Tests that never call it have no
    // controller device, which MissingDeviceFails and ScheduleWithoutTheDevice rely on.
    void Start() {
        StartFlash(FlashLayout::Appliance());
        ClearFlashJournal();
        SyslogClear();
    }
};

}  // namespace

// ---- board events through the driver ------------------------------------------

TEST_F(BoardController, EventRecordCarriesTheDataAsStrncpyCopiesIt) {
    Start();
    // The cases show the copy is bounded by both the length and the string's terminator, and
    // capped at 127 bytes: length 4 with "abcdefgh" keeps "abcd", length 10 with "ab" stops at the
    // terminator, and length 200 keeps 127 bytes. iLen still records the length as passed, 200
    // included.
    struct Case {
        int len;
        std::string data;  // "<null>": no data
        std::string expected;
    } cases[] = {
        {0, "<null>", ""},
        {4, "abcdefgh", "abcd"},
        {10, "ab", "ab"},
        {200, std::string(200, 'x'), std::string(127, 'x')},
        {127, std::string(130, 'y'), std::string(127, 'y')},
    };
    for (const auto &c : cases) {
        ClearFlashJournal();
        const char *data = c.data == "<null>" ? nullptr : c.data.c_str();
        EXPECT_EQ(ZORVBiosEventSend(0x5102, c.len, data), 0) << c.len;
        auto events = FlashJournal("bios-event");
        ASSERT_EQ(events.size(), 1u);
        BIOS_EVENT ev = RecordOf<BIOS_EVENT>(events[0]);
        EXPECT_EQ(ev.iEvent, 0x5102);
        EXPECT_EQ(ev.iLen, c.len);
        // The data field is compared over all 128 bytes, so the bytes after the copy must be zero;
        // "ab" must be followed by 126 zero bytes.
        std::string expected = c.expected + std::string(128 - c.expected.size(), '\0');
        EXPECT_EQ(std::string(ev.szData, 128), expected) << c.len;
    }
    // Equal open and close counts show that each send which opened the device closed it again,
    // across all five cases.
    EXPECT_EQ(FlashJournal("open").size(), FlashJournal("close").size());
}

TEST_F(BoardController, NegativeLengthSendsNothing) {
    Start();
    // A negative length returns 0, yet no device operation is recorded.
    EXPECT_EQ(ZORVBiosEventSend(0x5102, -1, "data"), 0);
    EXPECT_TRUE(ControllerOps().empty());
}

TEST_F(BoardController, LengthWithoutDataFailsBeforeThePlatformFlagIsRead) {
    // Called before Start, so neither the device nor the serial setting exists; the -1 here comes
    // from the argument check alone.
    EXPECT_EQ(ZORVBiosEventSend(0x5400, 4, nullptr), -1);
    // The flag keeps its first answer: it had not been read, so the serial
    // setting made now still counts.
    Start();
    SetSerialBoard();
    SerialLine line;
    // With length 0 and no data the event is accepted, and it goes to the line rather than to the
    // driver.
    EXPECT_EQ(ZORVBiosEventSend(0x5400, 0, nullptr), 0);
    EXPECT_EQ(line.Written(), "1");
    EXPECT_TRUE(ControllerOps().empty());
}

TEST_F(BoardController, DriverAnswerIsPassedThrough) {
    Start();
    // The simulated driver fails the first bios-event request with EIO. The send reports -1, and
    // the open/close balance shows the device is closed on that path too.
    SetFlashFault(FlashFault::Errno("bios-event", 1, EIO));
    EXPECT_EQ(ZORVBiosEventSend(0x5700, 0, nullptr), -1);
    EXPECT_EQ(FlashJournal("open").size(), FlashJournal("close").size());
}

TEST_F(BoardController, MissingDeviceFails) {
    // Without Start there is no controller device, so both the event send and a plain open fail.
    EXPECT_EQ(ZORVBiosEventSend(0x5700, 0, nullptr), -1);
    EXPECT_LT(ZORVBiosOpen(), 0);
}

// ---- board events over the serial line -------------------------------------------

TEST_F(BoardController, SerialCommandTable) {
    // Each code is sent with length 3 and data "xyz", which shows the data never reaches the line.
    // Each case compares only its own bytes, so Written() must return just what was written since
    // its previous call.
    Start();
    SetSerialBoard();
    SerialLine line;
    struct Case {
        int event;
        std::string bytes;
    } cases[] = {
        {0x4002, "4"},    {0x4003, "5"},    {0x5100, "B"},    {0x5101, "@"},    {0x5102, "A"},
        {0x5200, "8"},    {0x5201, ":"},    {0x5202, ";"},    {0x5203, "7"},    {0x5204, "9"},
        {0x5205, "LA1"},  {0x5206, "LA2"},  {0x5207, "LA3"},  {0x5301, "3"},    {0x5302, "2"},
        {0x5400, "1"},    {0x5500, "q"},    {0x5600, "p"},    {0x5700, "s"},    {0x5701, "r"},
        {0x5800, "u"},    {0x5801, "t"},
        // Codes outside the table, by their bits 8 to 15.
        {0x0805, "8"},    {0x1000, "8"},    {0x30812, "8"},   {0x0900, ";"},    {0x11ff, ";"},
        {0x0100, std::string(1, '\0')},     {0x5208, std::string(1, '\0')},   {0, std::string(1, '\0')},
    };
    // Codes outside the table go by bits 8 to 15. 0x30812 has 0x08 there, like 0x0805, so both
    // send "8". 0x5208 has 0x52, which yields a single zero byte.
    for (const auto &c : cases) {
        EXPECT_EQ(ZORVBiosEventSend(c.event, 3, "xyz"), 0) << std::hex << c.event;
        EXPECT_EQ(line.Written(), c.bytes) << std::hex << c.event;
    }
    // The event's data never goes to the line, and the driver is not used.
    EXPECT_TRUE(ControllerOps().empty());
}

TEST_F(BoardController, SerialCommandsThatWaitFirst) {
    // There is no Start: the serial path needs no flash simulator.
    SetSerialBoard();
    SerialLine line;
    for (auto [event, pause] : {std::pair{0x5301, 1200}, std::pair{0x5302, 600}}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZORVBiosEventSend(event, 0, nullptr), 0);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // 0x5301 must take at least 1200 ms and 0x5302 at least 600 ms; the 50 ms slack absorbs
        // clock granularity.
        EXPECT_GE(waited.count(), pause - 50) << std::hex << event;
    }
    // Both commands reach the line in call order.
    EXPECT_EQ(line.Written(), "32");
}

TEST_F(BoardController, SerialLineSettings) {
    SetSerialBoard();
    SerialLine line;
    termios before = line.Settings();
    // The line is first set far from what the send applies: 38400 baud, 7 bits, parity, two stop
    // bits, flow control and canonical echo. Each check afterwards then proves the send changed
    // that value.
    cfsetispeed(&before, B38400);
    cfsetospeed(&before, B38400);
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
    before.c_cflag &= ~(CREAD | CLOCAL);
    before.c_lflag = ICANON | ECHO | ISIG;
    before.c_iflag = ICRNL | IXON;
    before.c_oflag = OPOST;
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 7;
    line.SetSettings(before);
    // Confirms the line really holds CRTSCTS, so the later check that it is cleared means
    // something.
    ASSERT_TRUE(line.Settings().c_cflag & CRTSCTS);

    EXPECT_EQ(ZORVBiosEventSend(0x5700, 0, nullptr), 0);
    EXPECT_EQ(line.Written(), "s");
    // After the send the line runs at 9600 baud both ways with 8 bits. The receiver is on and
    // modem lines are ignored. There is no parity, one stop bit, no hardware flow control, and
    // local modes are all off. Input and output flags, VMIN and VTIME stay as they were.
    termios after = line.Settings();
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(after.c_cflag & CREAD);
    EXPECT_TRUE(after.c_cflag & CLOCAL);
    EXPECT_FALSE(after.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_TRUE(after.c_cflag & HUPCL);  // other control bits as they were
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], 5);
    EXPECT_EQ(after.c_cc[VTIME], 7);
}

TEST_F(BoardController, SerialLineIsNotTakenAsControllingTerminal) {
    SetSerialBoard();
    SerialLine line;
    // The child starts its own session. Had the send's open made the line its controlling
    // terminal, opening /dev/tty would succeed; ENXIO shows it did not. Exit codes 10 to 12 tell
    // which step failed.
    pid_t child = fork();
    if (child == 0) {
        // A session leader without a terminal takes the first one it opens,
        // unless the open says otherwise.
        if (setsid() < 0) _exit(10);
        if (ZORVBiosEventSend(0x5400, 0, nullptr) != 0) _exit(11);
        int tty = open("/dev/tty", O_RDWR);
        _exit(tty < 0 && errno == ENXIO ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The command written by the child is seen on the line here.
    EXPECT_EQ(line.Written(), "1");
}

TEST_F(BoardController, LineWhoseSettingsCannotBeReadStillGetsTheCommand) {
    // The flash simulator's serial line is a plain file, not a terminal.
    Start();
    SetSerialBoard();
    // Under Start the serial device is a plain file, so reading terminal settings fails; the send
    // still writes "LA2" and returns 0.
    EXPECT_EQ(ZORVBiosEventSend(0x5206, 0, nullptr), 0);
    EXPECT_EQ(SerialWritten(), "LA2");
}

TEST_F(BoardController, CommandOnlyPartlyWrittenIsAFailure) {
    Start();
    SetSerialBoard();
    // With this fault on the serial device only "L" of "LA2" arrives. A partial write counts as
    // failure and is logged.
    FlashFault shortWrite = FlashFault::ShortWrite(1, 1);
    shortWrite.device = "/dev/ttyS1";
    SetFlashFault(shortWrite);
    EXPECT_EQ(ZORVBiosEventSend(0x5206, 0, nullptr), -1);
    EXPECT_EQ(SerialWritten(), "L");
    EXPECT_TRUE(SyslogContains("write to uart2 error, error=("));

    // Here the write itself fails with EIO, giving the same log line and -1. The balance check
    // covers both failure paths.
    SetFlashFault(FlashFault::Errno("write", 1, EIO));
    SyslogClear();
    EXPECT_EQ(ZORVBiosEventSend(0x5700, 0, nullptr), -1);
    EXPECT_TRUE(SyslogContains("write to uart2 error, error=("));
    EXPECT_EQ(FlashJournal("open").size(), FlashJournal("close").size());
}

TEST_F(BoardController, MissingSerialLineFails) {
    SetSerialBoard();
    RemoveAll("/dev/ttyS1");
    // The open of the missing node fails and is logged with errno 2 and its text.
    EXPECT_EQ(ZORVBiosEventSend(0x5700, 0, nullptr), -1);
    EXPECT_TRUE(SyslogContains("open uart2 error, error=(2)No such file or directory"));
}

TEST_F(BoardController, UartSetupArguments) {
    // A negative descriptor is refused.
    EXPECT_EQ(UartTtySetup(-1), -1);
    int null = open("/dev/null", O_RDWR);
    EXPECT_EQ(UartTtySetup(null), 0);  // not a terminal: nothing to set
    close(null);
}

// ---- the power-on schedule -----------------------------------------------------------

TEST_F(BoardController, EnabledScheduleIsSentInUtc) {
    Start();
    struct Case {
        const char *zone;
        std::vector<AUTO_POWER_ON_TIME> local, utc;
    } cases[] = {
        // 8 hours east: the previous day.
        {"XST-8", {Time(7, 30, 0x01)}, {Time(23, 30, 0x40)}},
        // 5 hours 30 west: 45 + 30 minutes carries into the next day.
        {"XST+5:30", {Time(22, 45, 0x40)}, {Time(4, 15, 0x01)}},
        // 5 hours 30 east: the minutes borrow an hour across midnight.
        {"IST-5:30", {Time(0, 10, 0x01)}, {Time(18, 40, 0x40)}},
        // One hour east with one hour of summer time, in force all year.
        {"XST-1XDT,0/0,J365/25", {Time(1, 0, 0x7f)}, {Time(23, 0, 0x7f)}},
        // The weekday bits wrap at both ends of the week.
        {"XST+10", {Time(20, 0, 0x41), Time(9, 0, 0x41)}, {Time(6, 0, 0x03), Time(19, 0, 0x41)}},
        {"XST-9", {Time(3, 0, 0x03), Time(12, 5, 0x03)}, {Time(18, 0, 0x41), Time(3, 5, 0x03)}},
        // UTC: unchanged.
        {"UTC0", {Time(0, 0, 0x01), Time(23, 59, 0x40), Time(12, 34, 0x2a)},
         {Time(0, 0, 0x01), Time(23, 59, 0x40), Time(12, 34, 0x2a)}},
    };
    for (const auto &c : cases) {
        // Zones use POSIX signs, so "XST-8" is 8 hours east. There 07:30 local is 23:30 UTC the
        // day before, and bit 0x01 moves back to 0x40. In "XST+10", 20:00 becomes 06:00 the next
        // day, so 0x41 becomes 0x03, while 09:00 becomes 19:00 the same day and keeps 0x41.
        SetZone(c.zone);
        ClearFlashJournal();
        AUTO_POWER_ON_INFO info = Schedule(true, c.local);
        // The copy taken before the call lets the memcmp show that conversion works on a copy and
        // leaves the caller's record as it was.
        AUTO_POWER_ON_INFO caller = info;
        ASSERT_EQ(ZORVExternalAutoPowerOnHWSet(&info), 0) << c.zone;
        EXPECT_EQ(memcmp(&info, &caller, sizeof(info)), 0) << "the caller's record is left alone";
        auto sent = FlashJournal("bios-poweron");
        ASSERT_EQ(sent.size(), 1u);
        AUTO_POWER_ON_INFO got = RecordOf<AUTO_POWER_ON_INFO>(sent[0]);
        EXPECT_EQ(got.iCount, info.iCount);
        EXPECT_EQ(got.blEnabled, 1);
        for (size_t i = 0; i < c.utc.size(); ++i) EXPECT_EQ(Show(got.rgTime[i]), Show(c.utc[i])) << c.zone << " " << i;
        // Entries from the count on are zero.
        std::string rest(reinterpret_cast<const char *>(&got.rgTime[c.utc.size()]), (100 - c.utc.size()) * 3);
        // The rest covers 100 minus count entries of 3 bytes each, all zero even though Schedule
        // filled them with 0xEE.
        EXPECT_EQ(rest, std::string(rest.size(), '\0')) << c.zone;
        // The event goes through a second open of the device, made before the schedule's open is
        // closed; both are then closed.
        EXPECT_EQ(ControllerOps(), (std::vector<std::string>{"open", "bios-poweron", "open", "bios-event", "close", "close"}));
        BIOS_EVENT ev = RecordOf<BIOS_EVENT>(FlashJournal("bios-event").at(0));
        // An enabled schedule is followed by the ON event with no data.
        EXPECT_EQ(ev.iEvent, BIOS_EVENT_AUTO_POWERON_ON);
        EXPECT_EQ(ev.iLen, 0);
    }
}

TEST_F(BoardController, EnabledScheduleWithoutEntries) {
    Start();
    SetZone("XST-8");
    AUTO_POWER_ON_INFO info = Schedule(true, {});
    ASSERT_EQ(ZORVExternalAutoPowerOnHWSet(&info), 0);
    AUTO_POWER_ON_INFO got = RecordOf<AUTO_POWER_ON_INFO>(FlashJournal("bios-poweron").at(0));
    AUTO_POWER_ON_INFO expected = {};
    expected.blEnabled = 1;
    // The memcmp covers every byte, so apart from blEnabled the sent record is all zero: count 0,
    // and each 0xEE entry and any padding zeroed.
    EXPECT_EQ(memcmp(&got, &expected, sizeof(got)), 0);
    EXPECT_EQ(RecordOf<BIOS_EVENT>(FlashJournal("bios-event").at(0)).iEvent, BIOS_EVENT_AUTO_POWERON_ON);
}

TEST_F(BoardController, DisabledScheduleIsSentAsTheCallerFilledIt) {
    Start();
    SetZone("XST-8");
    AUTO_POWER_ON_INFO info = Schedule(false, {Time(7, 30, 0x01), Time(22, 0, 0x7f)});
    AUTO_POWER_ON_INFO caller = info;
    ASSERT_EQ(ZORVExternalAutoPowerOnHWSet(&info), 0);
    AUTO_POWER_ON_INFO got = RecordOf<AUTO_POWER_ON_INFO>(FlashJournal("bios-poweron").at(0));
    // A disabled schedule is sent byte for byte as given, untranslated and with its 0xEE
    // leftovers, and is followed by the OFF event.
    EXPECT_EQ(memcmp(&got, &caller, sizeof(got)), 0);
    EXPECT_EQ(RecordOf<BIOS_EVENT>(FlashJournal("bios-event").at(0)).iEvent, BIOS_EVENT_AUTO_POWERON_OFF);
}

TEST_F(BoardController, ScheduleOutOfRangeIsRefusedBeforeAnyRequest) {
    Start();
    SetZone("UTC0");
    struct Case {
        const char *what;
        AUTO_POWER_ON_INFO info;
    } cases[] = {
        {"count above the array", Schedule(true, {})},
        {"negative count", Schedule(true, {})},
        {"disabled, count above the array", Schedule(false, {})},
        {"minute 60", Schedule(true, {Time(1, 0, 1), Time(1, 60, 1)})},
        {"hour 24", Schedule(true, {Time(24, 0, 1)})},
        {"disabled, hour 255", Schedule(false, {Time(255, 0, 1)})},
    };
    // Counts are set after Schedule because it takes the count from the vector; 101 is one past
    // the 100-entry array.
    cases[0].info.iCount = 101;
    cases[1].info.iCount = -1;
    cases[2].info.iCount = 101;
    for (auto &c : cases) {
        // Clearing the error before each call shows that each refusal sets BAD_PARAMETER itself,
        // whether the schedule is enabled or disabled.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&c.info), -1) << c.what;
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER) << c.what;
    }
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "external/external_auto_power_on_hw_set");
    // None of the refused calls, the null one included, made a device request.
    EXPECT_TRUE(ControllerOps().empty());

    // Entries past the count are never looked at; a full array is fine.
    AUTO_POWER_ON_INFO full = Schedule(true, std::vector<AUTO_POWER_ON_TIME>(100, Time(23, 59, 0x7f)));
    // A count of exactly 100 is accepted.
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&full), 0);
    AUTO_POWER_ON_INFO stale = Schedule(true, {Time(5, 0, 1)});
    // Entry 1 at 99:99 lies past the count of 1, so it is never range-checked and the call
    // succeeds.
    stale.rgTime[1] = Time(99, 99, 1);
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&stale), 0);
}

TEST_F(BoardController, ZoneADayOrMoreFromUtcIsRefused) {
    Start();
    // "XST+24:30" is 24.5 hours west of UTC, more than a day, so the call is refused and logged
    // before any request.
    SetZone("XST+24:30");
    AUTO_POWER_ON_INFO info = Schedule(true, {Time(1, 0, 1)});
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&info), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(SyslogContains("external/external_auto_power_on_hw_set:"));
    EXPECT_TRUE(FlashJournal("bios-poweron").empty());
    // Just under a day still converts, within one day's move.
    SetZone("XST-23:59");
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&info), 0);
    EXPECT_EQ(Show(RecordOf<AUTO_POWER_ON_INFO>(FlashJournal("bios-poweron").at(0)).rgTime[0]), Show(Time(1, 1, 0x40)));
}

TEST_F(BoardController, FailedScheduleRequestSendsNoEvent) {
    Start();
    SetZone("UTC0");
    // The failed schedule request returns -1 and skips the event; open and close still balance.
    SetFlashFault(FlashFault::Errno("bios-poweron", 1, EINVAL));
    AUTO_POWER_ON_INFO info = Schedule(true, {Time(1, 0, 1)});
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&info), -1);
    EXPECT_TRUE(FlashJournal("bios-event").empty());
    EXPECT_EQ(FlashJournal("open").size(), FlashJournal("close").size());
}

TEST_F(BoardController, FailedEventAfterTheScheduleDoesNotChangeTheResult) {
    Start();
    SetZone("UTC0");
    // The event fails with EIO, as the journal's -EIO shows, yet the call returns 0: its result
    // comes from the schedule request alone.
    SetFlashFault(FlashFault::Errno("bios-event", 1, EIO));
    AUTO_POWER_ON_INFO info = Schedule(false, {});
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&info), 0);
    EXPECT_EQ(FlashJournal("bios-event").at(0).result, -EIO);
}

TEST_F(BoardController, ScheduleWithoutTheDevice) {
    // Without Start there is no device; the call fails and leaves the syslog empty.
    AUTO_POWER_ON_INFO info = Schedule(true, {Time(1, 0, 1)});
    SyslogClear();
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&info), -1);
    EXPECT_TRUE(Syslog().empty());
}

// On a serial board the schedule still goes through the driver, but the ON and OFF events go over
// the line as "s" then "r", and no driver event is made.
TEST_F(BoardController, ScheduleEventOnASerialBoard) {
    Start();
    SetSerialBoard();
    SerialLine line;
    SetZone("UTC0");
    AUTO_POWER_ON_INFO on = Schedule(true, {Time(1, 0, 1)});
    AUTO_POWER_ON_INFO off = Schedule(false, {});
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&on), 0);
    EXPECT_EQ(ZORVExternalAutoPowerOnHWSet(&off), 0);
    EXPECT_EQ(line.Written(), "sr");
    EXPECT_EQ(FlashJournal("bios-poweron").size(), 2u);
    EXPECT_TRUE(FlashJournal("bios-event").empty());
}
