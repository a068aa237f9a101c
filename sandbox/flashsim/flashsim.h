// flashsim: the appliance's boot flash and board controller, simulated as a
// FUSE file system of our own. Shared by the fixture tool, the daemon and the
// ioctl layer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace flashsim {

// Files of a simulator's state directory (the support library uses
// "/run/flashsim").
inline constexpr const char *kConfigFile = "config";     // written by "layout"
inline constexpr const char *kChipFile = "chip.img";     // the chip, byte for byte
inline constexpr const char *kJournalFile = "journal";   // one line per operation
inline constexpr const char *kEraseCountFile = "erase-counts";  // uint32 per block
inline constexpr const char *kLockFile = "locks";        // one byte per block, 1 locked
inline constexpr const char *kTtyFile = "tty";           // bytes written to "/dev/ttyS1"
inline constexpr const char *kMountDir = "dev";          // the FUSE mount
inline constexpr const char *kControlName = "control";   // commands, inside the mount

// Requests of the fixed-table flash driver on "/dev/mtd0". Their numbers
// declare fewer bytes than they carry (the format passes its value itself),
// so FUSE cannot carry them; the ioctl layer re-issues them under numbers
// that declare the real record.
inline constexpr unsigned long kMsysTableRead = 0x80044d1a;   // 64-byte table
inline constexpr unsigned long kMsysFormat = 0x40044d18;      // the unit count as the value
inline constexpr unsigned long kMsysPartition = 0x40044d19;   // 8 block counts
inline constexpr unsigned long kMsysTableReadSized = 0x80404d1a;  // _IOR('M', 0x1a, char[64])
inline constexpr unsigned long kMsysFormatSized = 0x40044d18;     // the value by pointer
inline constexpr unsigned long kMsysPartitionSized = 0x40204d19;  // _IOW('M', 0x19, char[32])
inline constexpr uint32_t kFuseSuperMagic = 0x65735546;

// One kernel partition: a window on the chip.
struct Window {
    std::string name;           // "mtd0" ... "mtd7"
    uint64_t offset = 0;        // on the chip
    uint64_t size = 0;
    uint32_t eraseSize = 0;     // what MEMGETINFO reports (may differ from the chip's)
    int locked = -1;            // at power-on: -1 as the chip, 0 unlocked, 1 locked
    uint32_t dataLength = 0;    // the fixed-table driver's data length
    bool readOnly = false;      // laid out at power-on off the erase blocks: never opened for writing
};

struct Config {
    uint64_t chipSize = 0;
    uint32_t eraseSize = 0;
    uint32_t flashBase = 0;
    bool locked = true;         // every block locked at power-on
    std::string fisDevice;      // the window that holds the FIS directory ("mtd5")
    std::map<std::string, Window> windows;
};

bool ReadConfig(const std::string &path, Config &config, std::string &error);
bool WriteConfig(const std::string &path, const Config &config, std::string &error);

// "64K", "8M", "0x40000", "4096".
std::optional<uint64_t> ParseSize(const std::string &text);

// Splits a line into words; "..." quotes a word (with \" \\ and \xNN).
bool SplitWords(const std::string &line, std::vector<std::string> &words, std::string &error);

// Runs the daemon on a state directory whose chip and config exist; returns
// when the file system is unmounted.
int Serve(const std::string &stateDir);

}  // namespace flashsim
