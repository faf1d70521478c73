// "diagnose": reading its options, and the run that collects, finishes and reveals the bundle on a
// background worker while the main thread serves its run loop.
#pragma once

#include <string>

#include "Foundation/Value.h"
#include "Output.h"

namespace nolt {

// Keys of the diagnose options (two of them, as the tool has always named them, lack "Key").
inline constexpr const char* NOLTDiagnoseShouldRevealDiagnosticFileKey = "NOLTDiagnoseShouldRevealDiagnosticFileKey";
inline constexpr const char* NOLTDiagnoseShouldCompressDiagnosticFileKey = "NOLTDiagnoseShouldCompressDiagnosticFileKey";
inline constexpr const char* NOLTDiagnoseShouldShowLegalDisclaimerKey = "NOLTDiagnoseShouldShowLegalDisclaimerKey";
inline constexpr const char* NOLTDiagnoseShouldShowVerboseOutput = "NOLTDiagnoseShouldShowVerboseOutput";
inline constexpr const char* NOLTDiagnoseApplicationToInspect = "NOLTDiagnoseApplicationToInspect";

// The five keys with their defaults: the four switches true, no application (the empty text).
veyla::Dictionary defaultDiagnoseOptions();

// Reads the words after "diagnose" into a copy of the defaults. An unknown word is a usage error;
// "app" resolves the application specification that follows (ending the process on failure).
veyla::Dictionary readDiagnoseOptions(WordList& words);

// The privacy notice shown before collecting, one paragraph.
const std::string& diagnosePrivacyNotice();

// Runs the whole diagnosis on a background worker while the calling (main) thread serves its run
// loop; returns the status: 0 when the bundle was made, 1 when the collector could not be created,
// 81 when not run as root.
int runDiagnose(const veyla::Dictionary& options);

}  // namespace nolt
