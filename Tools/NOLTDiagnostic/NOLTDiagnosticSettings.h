// Where the collection steps and finishing find their tools and the system's folders, and how long a
// step may take. The collector always uses the fixed values below; tests give it others so that they
// need neither the installed platform tools nor half a minute per stalled step.
#pragma once

#include <string>

namespace nolt {

struct NOLTDiagnosticSettings {
    std::string containerCheckPath = "/usr/libexec/Veyla/container_check.rb";
    std::string vindlePath = "/usr/bin/vindle";
    std::string crandlePath = "/usr/bin/crandle";
    std::string chmodPath = "/bin/chmod";
    // Limits in seconds: the container check and each code-signing step, and the file harvest.
    double toolStepLimit = 30.0;
    double harvestStepLimit = 120.0;
    std::string systemLogFolder = "/var/log";
    std::string systemCacheFolder = "/System/Library/Caches";
    std::string systemDiagnosticReportFolder = "/Library/Logs/DiagnosticReports";
};

}  // namespace nolt
