// flashsim: the fixture tool and starter of the simulated boot flash.
//
//   flashsim layout DESCRIPTION STATEDIR   lay out a chip from a description
//   flashsim start STATEDIR                serve it and bind the devices in /dev
//   flashsim bind STATEDIR                 bind the partitions it serves now (after a power-on)
//   flashsim ctl STATEDIR COMMAND...       send one command to a running simulator
//
// A description, one item per line ('#' starts a comment; sizes take K and M
// or 0x; "..." quotes a word):
//
//   chip size=8M erase=64K base=0xf8000000 [locked=yes|no]
//   part NAME offset=N size=N [device=mtdN] [image=FILE] [length=N] [mem=N]
//        [entry=N] [fis=no] [erasesize=N] [locked=yes|no]
//   device mtdN offset=N size=N [erasesize=N] [locked=yes|no] [length=N]
//   fis device=mtdN [terminator=no]
//   data offset=N image=FILE
//
// A part is one RedBoot FIS entry (flash_base = base + offset) and, with
// device=, the kernel partition of that device; its image is placed at its
// offset and its data length defaults to the image's size. "fis" writes the
// entries of the parts, in their order, from the start of its device; without
// a terminator the rest of that partition is zero bytes, so no entry ends the
// directory. A device is a kernel partition without an FIS entry. "data"
// places raw bytes at a chip offset.
//
// The layout is the board as it booted. A later power-on boots it anew: with
// a directory, its partitions are what the kernel's RedBoot partition parser
// makes of the directory block on the chip (see the daemon).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "flashsim.h"

namespace flashsim {

// Returns nullopt for empty, malformed or negative text. A trailing K or M scales by 1024 or
// 1024*1024, so "64K" gives 64 * 1024 = 65536. strtoull runs with base 0, so "0x40000" is read as
// hex and a leading 0 as octal ("010" gives 8).
std::optional<uint64_t> ParseSize(const std::string &text) {
    if (text.empty()) return std::nullopt;
    uint64_t scale = 1;
    std::string digits = text;
    char last = digits.back();
    // The size check keeps a lone "K" from being stripped to an empty string. The "0x" check
    // leaves hex text unscaled.
    if (digits.size() > 1 && digits.rfind("0x", 0) != 0 && (last == 'K' || last == 'M')) {
        scale = last == 'K' ? 1024 : 1024 * 1024;
        digits.pop_back();
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(digits.c_str(), &end, 0);
    // strtoull accepts a leading minus and negates the result, so the '-' test is what rejects
    // "-1". end must reach the terminator, so trailing junk such as "8MB" fails.
    if (errno != 0 || end == digits.c_str() || *end != '\0' || digits[0] == '-') return std::nullopt;
    return static_cast<uint64_t>(v) * scale;
}

// Blanks split words only outside quotes. A quote toggles anywhere inside a word, so a"b c"d gives
// the single word "ab cd". '#' ends the line only where a word would start. Backslash escapes work
// only inside quotes, and \x takes exactly the next two characters as hex. Returns false only for
// an unterminated quote.
bool SplitWords(const std::string &line, std::vector<std::string> &words, std::string &error) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        std::string word;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && quoted && i < line.size()) {
                char e = line[i++];
                if (e == 'x' && i + 2 <= line.size()) {
                    word += static_cast<char>(strtol(line.substr(i, 2).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    word += e;
                }
            } else {
                word += c;
            }
        }
        if (quoted) {
            error = "unterminated quote";
            return false;
        }
        words.push_back(word);
    }
    return true;
}

// Reads the positional form that WriteConfig writes, not the key=value description. Each field
// must be present, or the stream fails and the line is rejected. Lines of unknown kind are
// skipped, and a repeated device name replaces the earlier window.
bool ReadConfig(const std::string &path, Config &config, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "chip") {
            int locked = 1;
            s >> config.chipSize >> config.eraseSize >> config.flashBase >> locked;
            config.locked = locked != 0;
        } else if (kind == "fis") {
            s >> config.fisDevice;
        } else if (kind == "device") {
            Window w;
            s >> w.name >> w.offset >> w.size >> w.eraseSize >> w.locked >> w.dataLength;
            config.windows[w.name] = w;
        }
        // A blank line leaves kind empty and the stream failed, so it is not an error.
        if (!kind.empty() && s.fail()) {
            error = "bad line in " + path + ": " + line;
            return false;
        }
    }
    return true;
}

// Windows come out in map order, sorted by name. readOnly is not stored. Write errors, including a
// failed open, show only once close has flushed the stream.
bool WriteConfig(const std::string &path, const Config &config, std::string &error) {
    std::ofstream out(path, std::ios::trunc);
    out << "chip " << config.chipSize << ' ' << config.eraseSize << ' ' << config.flashBase << ' '
        << (config.locked ? 1 : 0) << '\n';
    if (!config.fisDevice.empty()) out << "fis " << config.fisDevice << '\n';
    for (const auto &[name, w] : config.windows)
        out << "device " << name << ' ' << w.offset << ' ' << w.size << ' ' << w.eraseSize << ' '
            << w.locked << ' ' << w.dataLength << '\n';
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace flashsim

namespace {

using namespace flashsim;

// Every error of the tool ends here with exit status 1. Usage uses 2.
[[noreturn]] void Fail(const std::string &what) {
    fprintf(stderr, "flashsim: %s\n", what.c_str());
    exit(1);
}

// One non-empty description line. name is set only for part and device. On a repeated key the
// later value wins. line counts from 1, blank and comment lines included, so messages point into
// the file.
struct Item {
    std::string kind;
    std::string name;
    std::map<std::string, std::string> attrs;
    int line = 0;
};

// A missing key falls back, or fails when no fallback is given. A key that is present but
// malformed fails even when a fallback exists.
uint64_t Number(const Item &item, const std::string &key, std::optional<uint64_t> fallback = std::nullopt) {
    auto it = item.attrs.find(key);
    if (it == item.attrs.end()) {
        if (fallback) return *fallback;
        Fail("line " + std::to_string(item.line) + ": " + item.kind + " needs " + key + "=");
    }
    auto v = ParseSize(it->second);
    if (!v) Fail("line " + std::to_string(item.line) + ": bad number " + key + "=" + it->second);
    return *v;
}

// Maps to Window::locked: -1 when absent, 1 only for "yes", and 0 for any other value.
int LockedAttr(const Item &item) {
    auto it = item.attrs.find("locked");
    if (it == item.attrs.end()) return -1;
    return it->second == "yes" ? 1 : 0;
}

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read image " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Little-endian whatever the host order. The caller keeps at + 4 within buf.
void Put32(std::string &buf, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::vector<Item> ParseDescription(const std::string &path) {
    std::ifstream in(path);
    if (!in) Fail("cannot read " + path);
    std::vector<Item> items;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> words;
        std::string error;
        if (!SplitWords(line, words, error)) Fail("line " + std::to_string(number) + ": " + error);
        if (words.empty()) continue;
        Item item;
        item.kind = words[0];
        item.line = number;
        size_t first = 1;
        // The word after part or device is taken as its name, even if it contains '='.
        if ((item.kind == "part" || item.kind == "device") && words.size() > 1) item.name = words[first++];
        for (size_t i = first; i < words.size(); ++i) {
            auto eq = words[i].find('=');
            if (eq == std::string::npos) Fail("line " + std::to_string(number) + ": expected key=value: " + words[i]);
            item.attrs[words[i].substr(0, eq)] = words[i].substr(eq + 1);
        }
        items.push_back(item);
    }
    return items;
}

// Only the "mtd" prefix is checked. erasesize defaults to the chip's erase block, which is why
// Layout reads the chip line before any other item. Length defaults to 0, and both values are cut
// to 32 bits.
void AddWindow(Config &config, const Item &item, const std::string &device, uint64_t offset, uint64_t size) {
    if (device.rfind("mtd", 0) != 0) Fail("line " + std::to_string(item.line) + ": devices are mtd0 ... mtd7");
    if (config.windows.count(device)) Fail("line " + std::to_string(item.line) + ": " + device + " given twice");
    Window w;
    w.name = device;
    w.offset = offset;
    w.size = size;
    w.eraseSize = static_cast<uint32_t>(Number(item, "erasesize", config.eraseSize));
    w.locked = LockedAttr(item);
    w.dataLength = static_cast<uint32_t>(Number(item, "length", 0));
    config.windows[device] = w;
}

// Two passes. The first reads every chip line (the last one wins), so later items can rely on the
// geometry whatever their order. The second places items in description order, so a later image
// overwrites an earlier one's bytes. The FIS directory is written after everything else, over any
// image there.
int Layout(const std::string &description, const std::string &stateDir) {
    std::vector<Item> items = ParseDescription(description);
    Config config;
    for (const auto &item : items) {
        if (item.kind != "chip") continue;
        config.chipSize = Number(item, "size");
        config.eraseSize = static_cast<uint32_t>(Number(item, "erase"));
        config.flashBase = static_cast<uint32_t>(Number(item, "base"));
        config.locked = LockedAttr(item) != 0;
    }
    // For example, size=8M and erase=64K give 128 erase blocks.
    if (config.chipSize == 0 || config.eraseSize == 0 || config.chipSize % config.eraseSize != 0)
        Fail("the chip needs size= and erase= (the size a multiple of the erase block)");
    // FIS entries hold a 32-bit flash_base. base 0xf8000000 with 8M ends at 0xf8800000, which
    // fits.
    if (config.flashBase == 0 || uint64_t{config.flashBase} + config.chipSize > (uint64_t{1} << 32))
        Fail("the chip needs a nonzero base= with base + size within 32 bits");

    // The chip starts fully erased, so every byte not placed stays 0xFF.
    std::string chip(config.chipSize, '\xFF');
    auto place = [&](const Item &item, uint64_t at, const std::string &bytes, uint64_t room) {
        // room is the part's size, or the rest of the chip for data. An empty image places nothing
        // and always fits.
        if (bytes.size() > room || at + bytes.size() > chip.size())
            Fail("line " + std::to_string(item.line) + ": the image does not fit");
        chip.replace(at, bytes.size(), bytes);
    };
    std::vector<std::string> entries;
    std::string fisDevice;
    bool terminator = true;
    for (const auto &item : items) {
        if (item.kind == "chip") continue;
        if (item.kind == "part") {
            uint64_t offset = Number(item, "offset"), size = Number(item, "size");
            if (offset + size > config.chipSize) Fail("line " + std::to_string(item.line) + ": past the chip's end");
            std::string image = item.attrs.count("image") ? ReadWhole(item.attrs.at("image")) : "";
            place(item, offset, image, size);
            if (item.attrs.count("device")) AddWindow(config, item, item.attrs.at("device"), offset, size);
            // fis=no still places the image and adds the window, but writes no entry.
            if (item.attrs.count("fis") && item.attrs.at("fis") == "no") continue;
            if (item.name.size() > 16) Fail("line " + std::to_string(item.line) + ": a name has at most 16 bytes");
            // A 256-byte zeroed entry: name at 0 (16 bytes, no NUL needed at full length),
            // flash_base at 16, mem at 20, size at 24, entry at 28, data length at 32. For
            // example, base 0xf8000000 with offset=0x20000 gives flash_base 0xf8020000.
            std::string entry(256, '\0');
            entry.replace(0, item.name.size(), item.name);
            Put32(entry, 16, static_cast<uint32_t>(config.flashBase + offset));
            Put32(entry, 20, static_cast<uint32_t>(Number(item, "mem", 0)));
            Put32(entry, 24, static_cast<uint32_t>(size));
            Put32(entry, 28, static_cast<uint32_t>(Number(item, "entry", 0)));
            // Without length=, the data length is the image's size, or 0 when the part has no
            // image.
            Put32(entry, 32, static_cast<uint32_t>(Number(item, "length", image.size())));
            entries.push_back(entry);
        } else if (item.kind == "device") {
            AddWindow(config, item, item.name, Number(item, "offset"), Number(item, "size"));
            const Window &w = config.windows[item.name];
            if (w.offset + w.size > config.chipSize) Fail("line " + std::to_string(item.line) + ": past the chip's end");
        } else if (item.kind == "fis") {
            if (!item.attrs.count("device")) Fail("line " + std::to_string(item.line) + ": fis needs device=");
            fisDevice = item.attrs.at("device");
            // A later fis line replaces an earlier one. Only terminator=no drops the terminator.
            terminator = !(item.attrs.count("terminator") && item.attrs.at("terminator") == "no");
        } else if (item.kind == "data") {
            uint64_t offset = Number(item, "offset");
            if (!item.attrs.count("image")) Fail("line " + std::to_string(item.line) + ": data needs image=");
            // The min turns an offset past the chip into zero room, so any non-empty image there
            // fails.
            place(item, offset, ReadWhole(item.attrs.at("image")), config.chipSize - std::min(offset, config.chipSize));
        } else {
            Fail("line " + std::to_string(item.line) + ": unknown item " + item.kind);
        }
    }
    // The entries go back to back from the window's start. With a terminator, the bytes after them
    // stay as placed, normally 0xFF, which the daemon's parser reads as the end. Without one, the
    // rest of the window is zeroed. For example, 3 entries in a 64K window give 768 bytes of
    // entries followed by 64768 zero bytes.
    if (!fisDevice.empty()) {
        auto it = config.windows.find(fisDevice);
        if (it == config.windows.end()) Fail("the FIS directory's device " + fisDevice + " is not laid out");
        const Window &w = it->second;
        if (entries.size() * 256 > w.size) Fail("the FIS directory does not fit its partition");
        std::string dir;
        for (const auto &e : entries) dir += e;
        if (!terminator) dir.resize(w.size, '\0');
        chip.replace(w.offset, dir.size(), dir);
        config.fisDevice = fisDevice;
    }

    // The mkdir result is ignored, so an existing state directory is reused and its two files are
    // truncated.
    mkdir(stateDir.c_str(), 0755);
    std::string error;
    {
        std::ofstream out(stateDir + "/" + kChipFile, std::ios::binary | std::ios::trunc);
        out.write(chip.data(), static_cast<std::streamsize>(chip.size()));
        if (!out) Fail("cannot write the chip image");
    }
    if (!WriteConfig(stateDir + "/" + kConfigFile, config, error)) Fail(error);
    return 0;
}

// Before the mount, statfs reports the underlying file system. The control lookup also needs the
// daemon to be answering requests, not just mounted.
bool Serving(const std::string &mount) {
    struct statfs fs;
    struct stat st;
    return statfs(mount.c_str(), &fs) == 0 && static_cast<uint32_t>(fs.f_type) == kFuseSuperMagic &&
           stat((mount + "/" + kControlName).c_str(), &st) == 0;
}

// A bind mount needs an existing target. O_CREAT without O_TRUNC creates an empty file only when
// the target is absent.
void Bind(const std::string &source, const std::string &target) {
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + target + ": " + strerror(errno));
    close(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        Fail("cannot bind " + target + ": " + strerror(errno));
}

// A node already covered by the FUSE file system is skipped, so running bind again after a
// power-on does not stack mounts.
bool Bound(const std::string &node) {
    struct statfs fs;
    return statfs(node.c_str(), &fs) == 0 && static_cast<uint32_t>(fs.f_type) == kFuseSuperMagic;
}

// Gives each partition the daemon serves its node in /dev, as the kernel's
// nodes follow its partitions. A node whose partition is gone stays bound and
// answers ENOENT, as a removed node would.
void BindPartitions(const std::string &mount) {
    DIR *dir = opendir(mount.c_str());
    if (dir == nullptr) Fail("cannot list " + mount + ": " + strerror(errno));
    std::vector<std::string> names;
    // Only "mtd" names are taken. Start binds zorvbios and ttyS1 itself.
    while (dirent *e = readdir(dir))
        if (strncmp(e->d_name, "mtd", 3) == 0) names.push_back(e->d_name);
    closedir(dir);
    for (const auto &name : names)
        if (!Bound("/dev/" + name)) Bind(mount + "/" + name, "/dev/" + name);
}

// Forks the daemon into its own session, with stdin on /dev/null and stdout and stderr appended to
// daemon.log. The parent then returns 0 and leaves the daemon running. The child leaves through
// _exit, so it never returns into main.
int Start(const std::string &stateDir) {
    Config config;
    std::string error;
    if (!ReadConfig(stateDir + "/" + kConfigFile, config, error)) Fail(error);
    std::string mount = stateDir + "/" + kMountDir;
    mkdir(mount.c_str(), 0755);
    pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        setsid();
        int log = open((stateDir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // If the log cannot be opened, the child keeps the inherited outputs.
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        if (null >= 0) dup2(null, 0);
        _exit(Serve(stateDir));
    }
    // The devices can be bound only once the daemon answers lookups.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Serving(mount)) {
        int status;
        // With WNOHANG, waitpid returns the pid only once the child has exited, which makes a
        // daemon that failed at startup fail the start at once instead of after 20 seconds.
        if (waitpid(pid, &status, WNOHANG) == pid) Fail("the daemon ended; see " + stateDir + "/daemon.log");
        if (std::chrono::steady_clock::now() > deadline) Fail("the daemon did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    BindPartitions(mount);
    Bind(mount + "/zorvbios", "/dev/zorvbios");
    Bind(mount + "/ttyS1", "/dev/ttyS1");
    return 0;
}

int Control(const std::string &stateDir, int argc, char **argv) {
    std::string command;
    // The arguments are joined with single spaces and sent as one write, which the daemon treats
    // as one command. An argument containing a blank therefore arrives as several words unless it
    // carries its own quotes.
    for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
    std::string path = stateDir + "/" + kMountDir + "/" + kControlName;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open " + path + ": " + strerror(errno));
    ssize_t n = write(fd, command.data(), command.size());
    // errno is saved before close can change it. A command the daemon refuses fails the write with
    // its error, such as EINVAL.
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(command.size())) Fail("refused: " + command + ": " + strerror(err));
    return 0;
}

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: flashsim layout DESCRIPTION STATEDIR\n"
            "       flashsim start STATEDIR\n"
            "       flashsim bind STATEDIR\n"
            "       flashsim ctl STATEDIR COMMAND...\n");
    exit(2);
}

}  // namespace

// Each verb needs an exact argument count, ctl at least one command word. Any other combination
// prints usage.
int main(int argc, char **argv) {
    if (argc < 3) Usage();
    std::string verb = argv[1];
    if (verb == "layout" && argc == 4) return Layout(argv[2], argv[3]);
    if (verb == "start" && argc == 3) return Start(argv[2]);
    // bind rebinds the partitions of a daemon that is already running, for after a "poweron"
    // control command.
    if (verb == "bind" && argc == 3) {
        BindPartitions(std::string(argv[2]) + "/" + kMountDir);
        return 0;
    }
    if (verb == "ctl" && argc >= 4) return Control(argv[2], argc - 3, argv + 3);
    Usage();
}
