// Where the collection steps and finishing find their tools and the system's folders, how long a step
// may take and how much the harvest may copy. The collector always uses the fixed values below; only
// code can give it others (tests do, so that they need neither the installed platform tools nor half
// a minute per stalled step): nothing in the environment or in a file changes what a root run reads.
#pragma once

#include <cstdint>
#include <string>

namespace nolt {

struct NOLTDiagnosticSettings {
    std::string containerCheckPath = "/usr/libexec/Veyla/container_check.rb";
    std::string vindlePath = "/usr/bin/vindle";
    std::string crandlePath = "/usr/bin/crandle";
    // Limits in seconds: the container check and each code-signing step, the file harvest (a copy
    // still under way then is stopped), the archive tool (ended then), and how long finishing waits
    // for steps that overran to notice their end before it closes the bundle to every writer.
    double toolStepLimit = 30.0;
    double harvestStepLimit = 120.0;
    double archiveLimit = 300.0;
    double lateStepWait = 5.0;
    // What the harvest may take: each file at most its last maxFileBytes, the bundle's copies at
    // most maxBundleBytes of disk, at most maxBundleItems items (files, folders, links, further
    // names of a file) and maxUserItems of one user's, and never so much that less than
    // freeSpaceMargin bytes or freeInodeMargin inodes stay free for others. The event log holds at
    // most maxEventLogBytes of events and keeps the same margin; one line then says why it stops.
    std::int64_t maxFileBytes = std::int64_t{25} << 20;
    std::int64_t maxBundleBytes = std::int64_t{512} << 20;
    std::int64_t maxBundleItems = 50000;
    std::int64_t maxUserItems = 5000;
    std::int64_t freeSpaceMargin = std::int64_t{64} << 20;
    std::int64_t freeInodeMargin = 8192;
    std::int64_t maxEventLogBytes = std::int64_t{16} << 20;
    // A folder the harvest looks into is listed up to this many entries: one that holds more (a
    // planted one, as root reads every user's) is not copied from, with one line saying so.
    std::size_t maxFolderEntries = 1000000;
    std::string systemLogFolder = "/var/log";
    std::string systemCacheFolder = "/System/Library/Caches";
    std::string systemDiagnosticReportFolder = "/Library/Logs/DiagnosticReports";
};

}  // namespace nolt
