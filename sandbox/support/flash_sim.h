// The simulated boot flash and board controller for tests: one NOR flash
// chip whose kernel partitions are "/dev/mtd0" ... "/dev/mtd7", the board
// controller "/dev/zorvbios" and its serial line "/dev/ttyS1", served by
// sandbox/flashsim inside the appliance sandbox.
//
// The chip: erased bytes are 0xFF; a write only clears bits (the new byte is
// old AND data); MEMERASE takes whole erase blocks inside the device's window
// (else EINVAL); MEMLOCK and MEMUNLOCK keep a lock bit per erase block, and
// writing or erasing a locked block fails with EROFS; reads and writes are
// clipped to the window (a write at its end: ENOSPC). The platform request
// 0x40084d16 moves a device's window (absolute address, as flash_base) without
// copying; 0x401c4d17 on the FIS directory's device rewrites the named entry
// (ENOENT when none has the name). As the MTD character device does, every
// request but MEMGETINFO on a descriptor opened without write access fails
// with EPERM before it reaches the flash (unknown requests included).
//
// The fixture's layout is the board as it booted. A power-on boots it anew,
// as the kernel's RedBoot partition parser lays out the partitions from the
// erase block where the fixture put the directory: its entries up to two
// 0xFF bytes (a single 0xFF marks a deleted slot), within the size of the
// directory's own entry ("FIS directory" in any case), numbered by flash
// address ("/dev/mtd0" the lowest; of two at one address the later first),
// the address taken within the chip's size, a size of 0 reaching the chip's
// end and a longer one cut there, a partition off the erase blocks read-only
// (opened for writing: EACCES). Partitions of the fixture alone are gone.
// With no entry for the directory itself, the kernel has the whole chip as
// "/dev/mtd0"; a chip laid out without a directory comes back as the fixture
// laid it out. The directory's device then is the partition that starts at
// its block.
//
// Every operation goes into an ordered journal. Faults fire on the Nth
// operation of a kind from the moment they are set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace appliance {

// One RedBoot FIS entry and, with a device, its kernel partition.
struct FlashPart {
    std::string name;                    // up to 16 bytes; 16 leave no NUL
    uint32_t offset = 0;                 // on the chip; flash_base = base + offset
    uint32_t size = 0;
    std::string device;                  // "/dev/mtdN", or empty for none
    std::string image;                   // bytes placed at the offset
    std::optional<uint32_t> dataLength;  // default: the image's size
    uint32_t memBase = 0;
    uint32_t entryPoint = 0;
    bool inFis = true;                   // false: a kernel partition only
    std::optional<uint32_t> eraseSize;   // what MEMGETINFO reports (0 allowed)
    std::optional<bool> locked;          // at power-on; default the chip's

    static FlashPart Of(const std::string &name, uint32_t offset, uint32_t size, const std::string &device = "",
                        const std::string &image = "");
};

struct FlashLayout {
    uint32_t chipSize = 8u << 20;
    uint32_t eraseSize = 64u << 10;
    uint32_t flashBase = 0xF8000000u;
    bool lockedAtPowerOn = true;
    std::vector<FlashPart> parts;        // in directory order
    std::string fisDevice = "/dev/mtd5"; // empty: no directory is written
    bool fisTerminator = true;           // false: no entry ends the directory

    // The boards' six partitions ("RedBoot" on /dev/mtd0 ... "FIS Directory"
    // on /dev/mtd5) on an 8 MiB chip with 64 KiB blocks.
    static FlashLayout Appliance();
    FlashPart *Part(const std::string &name);
};

// Lays out the chip and starts the simulator; aborts the test program when it
// cannot. One simulator per sandbox.
void StartFlash(const FlashLayout &layout);
// The same from a description of the fixture tool (see sandbox/flashsim).
void StartFlashFromDescription(const std::string &description);

// One operation, in order. ops: open close read write info erase lock unlock
// fis resize msys-table msys-format msys-partition bios-event bios-poweron
// bios-clock ioctl (any other request) cut kill poweron.
struct FlashOp {
    uint64_t seq = 0;
    std::string op;
    std::string device;       // "/dev/mtd1", "/dev/zorvbios", "/dev/ttyS1"
    uint64_t offset = 0;      // read/write: file offset; erase/lock/unlock: range start
    uint64_t length = 0;      // bytes asked for, or the range's length
    long result = 0;          // bytes done, 0, or -errno
    std::string detail;       // "key=value ..." (req=, in=, out= records in hex, at= chip offset)

    std::string Get(const std::string &key) const;  // a detail value, "" when absent
    std::string In() const;   // the request's record as bytes
    std::string Out() const;  // the answer's record as bytes
};

// Everything done since the start (or the last ClearFlashJournal), including
// the closes of descriptors already closed.
std::vector<FlashOp> FlashJournal();
std::vector<FlashOp> FlashJournal(const std::string &op);  // only that op
void ClearFlashJournal();

struct FlashFault {
    enum Kind { kErrno, kShortWrite, kFlipBit, kPowerCut, kKill };
    std::string op;           // as in the journal, or "ioctl" (any request), "any"
    uint64_t nth = 1;         // 1: the next matching operation
    std::string device;       // empty: any device
    uint64_t repeat = 1;      // operations it hits from the Nth on; 0: every later one
    Kind kind = kErrno;
    int error = 5;            // kErrno
    uint64_t bytes = 0;       // kShortWrite: bytes that land; kPowerCut, kKill:
                              // bytes (write) or blocks (erase) that still land
    uint64_t byte = 0;        // kFlipBit: byte of the read ...
    int bit = 0;              // ... and its bit
    std::string process;      // kKill: the name ("comm") of the process to kill

    static FlashFault Errno(const std::string &op, uint64_t nth, int error);
    static FlashFault ShortWrite(uint64_t nth, uint64_t bytes);
    static FlashFault FlipBit(uint64_t nth, uint64_t byte, int bit);
    static FlashFault PowerCut(const std::string &op, uint64_t nth);
    static FlashFault Kill(const std::string &op, uint64_t nth, const std::string &process);
};

// A power cut freezes the chip (every later operation fails with EIO) and
// kills the process that made the operation: cut a program started with
// RunProgram, never the test itself. A kill leaves the chip working and kills
// (SIGKILL) the process named `process` that made the operation or runs the
// one that made it (an updater whose dd reads the flash), with the processes
// between the two (journal "kill": process=, pids=; result -ESRCH when no
// such process made it); the operation fails with EIO.
void SetFlashFault(const FlashFault &fault);
void ClearFlashFaults();
// Power back on: unfrozen, no faults, locks as at the start, the partitions
// that the directory on the chip gives (journal "poweron": layout=directory,
// whole-chip or fixture, partitions=N), a "/dev" node for each of them; a
// node of a partition that is gone answers ENOENT.
void FlashPowerOn();

std::string FlashChipPath();          // the chip image as a file
std::string FlashChipImage();         // its bytes
std::vector<uint32_t> FlashEraseCounts();  // per erase block of the chip
std::vector<bool> FlashLocks();            // per erase block of the chip

// Board controller: the clock that 0xc0074b05 reads (seconds, minutes, hours
// and four more bytes); by default the host's UTC time.
void SetBoardClock(int second, int minute, int hour, const std::vector<int> &rest = {});
// Bytes written to "/dev/ttyS1".
std::string SerialWritten();

// Environment for a program started with RunProgram that must issue the
// fixed-table requests through the preload library (append to RunOptions.env).
std::vector<std::string> FlashPreloadEnv();
// The fixture tool and the preload library of this build.
std::string FlashSimPath();
std::string FlashPreloadPath();

}  // namespace appliance
