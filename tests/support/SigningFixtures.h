// Bundles made for the code-signing tests, the signing tool run as a child, and work done as an
// unprivileged user.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Foundation/Value.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace signingtest {

// The bundle the build packages in the example home folder.
inline std::string scrivloBundlePath() { return NOLT_BINARY_DIR "/examples/home/Applications/Scrivlo.app"; }

// Makes folder/NAME.app with Contents/Info.plist (the identifier, executable "Tool", version "1.0"),
// Contents/Executables/Tool and Contents/Resources/data.txt. Returns the bundle's path.
std::string makeBundle(const std::string& folder, const std::string& name, const std::string& bundleIdentifier);

// Writes a property list in XML form.
void writePlist(const std::string& path, const veyla::Value& value);

// Runs the built vindle with args.
testsupport::ProcessResult vindle(const std::vector<std::string>& args);

// Work as the account "nobody" when the tests run as root (root passes every permission check).
using testsupport::runUnprivileged;

}  // namespace signingtest
