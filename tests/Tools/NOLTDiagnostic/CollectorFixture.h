// The fixture of the collector's tests: a temporary folder standing in for the system's logs, caches
// and reports, the bundle under dir/out, the container check and vindle replaced by harmless tools,
// and a host whose users and workspace the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Interfaces/Host.h"
#include "Linux/LinuxHost.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"
#include "support/TestSupport.h"

namespace diagnostictest {

class CollectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        savedHost_ = veyla::currentHost();
        settings.containerCheckPath = "/bin/true";
        settings.vindlePath = "/bin/echo";
        settings.crandlePath = testsupport::builtBinary("CRANDLE");
        settings.systemLogFolder = dir / "var/log";
        settings.systemCacheFolder = dir / "System/Library/Caches";
        settings.systemDiagnosticReportFolder = dir / "Library/Logs/DiagnosticReports";
        out = dir / "out";
        bundle = out + "/VeylaDiagnostic.veyladiag";
    }
    void TearDown() override { veyla::setCurrentHost(savedHost_); }

    // The Linux host with these users and this workspace in place of the machine's.
    void installHost(std::shared_ptr<veyla::IdentityService> users, std::shared_ptr<veyla::Workspace> workspace) {
        veyla::Host host = veyla::makeLinuxHost();
        host.identity = std::move(users);
        host.workspace = std::move(workspace);
        veyla::setCurrentHost(host);
    }
    std::shared_ptr<nolt::NOLTDiagnostic> collector() {
        auto made = nolt::NOLTDiagnostic::initWithPath(bundle);
        if (!made) throw std::runtime_error("cannot make the collector");
        made->setCollectionSettings(settings);
        return made;
    }
    // Runs diagnostic's collection and finishing with an archive asked for; what finishing logged.
    static std::string collectAndArchive(nolt::NOLTDiagnostic& diagnostic) {
        diagnostic.setShouldCompressDiagnostic(true);
        diagnostic.runDiagnostic();
        testing::internal::CaptureStderr();
        diagnostic.finish();
        return testing::internal::GetCapturedStderr();
    }

    testsupport::TempDir dir;
    std::string out, bundle;
    nolt::NOLTDiagnosticSettings settings;

private:
    veyla::Host savedHost_;
};

}  // namespace diagnostictest
