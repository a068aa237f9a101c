// The child probe (child_probe.cpp) from the tests' side: its path, a copy
// with a chosen owner, and its report.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "appliance_support.h"

constexpr const char *kProbe = OVX_BINARY_DIR "/tests/core/child_probe";
constexpr const char *kProbeReport = "/tmp/probe.report";

// What the probe found: every value of each key, in order.
struct ProbeReport {
    std::multimap<std::string, std::string> values;
    bool found = false;

    std::string Get(const std::string &key) const {
        auto it = values.find(key);
        return it == values.end() ? "" : it->second;
    }
    std::vector<std::string> All(const std::string &key) const {
        std::vector<std::string> all;
        for (auto [it, end] = values.equal_range(key); it != end; ++it) all.push_back(it->second);
        return all;
    }
};

inline ProbeReport ReadProbeReport() {
    ProbeReport r;
    auto text = appliance::ReadFileIfExists(kProbeReport);
    if (!text) return r;
    r.found = true;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
        start = end + 1;
    }
    return r;
}

// For a probe that nobody waits for.
inline ProbeReport AwaitProbeReport() {
    while (!appliance::Exists(kProbeReport))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadProbeReport();
}

// A copy of the probe owned by `owner`:`group`, for the owner-identity cases.
inline std::string ProbeOwnedBy(uid_t owner, gid_t group, const std::string &path = "/tmp/owned_probe") {
    appliance::WriteFile(path, appliance::ReadFile(kProbe), 0755);
    if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), 0755) != 0) return "";
    return path;
}
