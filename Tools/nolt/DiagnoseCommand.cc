/*
 * Turns the words after "diagnose" into a dictionary that starts from the defaults, then runs the
 * collector on a worker thread while the calling thread blocks in the run loop. Parsing finishes
 * before the worker exists, so a usage error there unwinds straight to the caller. An exception
 * inside the worker is turned into a status instead, because one that escaped a thread's function
 * would terminate the program. The status returns through a variable shared by both threads.
 */
#include "DiagnoseCommand.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "Commands.h"
#include "Foundation/Log.h"
#include "MainRunLoop.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"
#include "Resolver.h"

namespace nolt {

namespace {

// A missing key or a value that isn't boolean counts as true, so an empty dictionary turns all the
// switches on; only a stored false turns one off.
bool option(const veyla::Dictionary& options, const char* key) {
    auto found = options.find(key);
    return found == options.end() || !found->second.isBoolean() || found->second.boolean();
}

std::string applicationOption(const veyla::Dictionary& options) {
    auto found = options.find(NOLTDiagnoseApplicationToInspect);
    return found != options.end() && found->second.isString() ? found->second.string().str() : std::string();
}

// Reads and drops characters until a line feed, a carriage return or the end of the input.
void waitForEnter() {
    for (;;) {
        char c = 0;
        // One byte per read leaves input after the line end unread. End of input returns 0 and
        // ends the wait, so a closed standard input can't hang the command.
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n' || c == '\r') return;
    }
}

// The work of one diagnosis, on the background worker; returns the outcome.
int diagnose(const veyla::Dictionary& options) {
    // Checked before the notice and the collector, so a run without root never prompts and creates
    // nothing.
    if (::geteuid() != 0) {
        veyla::log("%@ needs to be run as root to capture diagnostics. Use 'sudo %@' to run the diagnostic.",
                   programName(), programName());
        return 81;
    }
    if (option(options, NOLTDiagnoseShouldShowLegalDisclaimerKey)) {
        writeOutput(veyla::format("%s\n\n", diagnosePrivacyNotice()));
        writeOutput("Press 'Enter' to continue.\n");
        waitForEnter();
    }
    std::shared_ptr<NOLTDiagnostic> collector = NOLTDiagnostic::diagnostic();
    if (!collector) return 1;
    const bool compress = option(options, NOLTDiagnoseShouldCompressDiagnosticFileKey);
    const bool verbose = option(options, NOLTDiagnoseShouldShowVerboseOutput);
    collector->setShouldCompressDiagnostic(compress);
    collector->setShouldShowVerboseOutput(verbose);
    collector->setApplicationToInspect(applicationOption(options));

    collector->runDiagnostic();
    // The archive state and both paths are asked for only after this call.
    collector->finish();

    // The item that is there: the archive when one was written, else the folder (also when
    // compression was asked for but failed, so the path printed always exists).
    const std::string result =
        compress && collector->isCompressed() ? collector->compressedDiagnosticPath() : collector->diagnosticPath();
    // The bare path line is written only when verbose is off, as after "--no-verbose"; by default
    // the path goes to the log.
    if (verbose) veyla::log("Veyla diagnostic written to %@", result);
    else writeOutput(result + "\n");
    if (option(options, NOLTDiagnoseShouldRevealDiagnosticFileKey)) collector->reveal();
    return 0;
}

}  // namespace

veyla::Dictionary defaultDiagnoseOptions() {
    return veyla::Dictionary{
        {NOLTDiagnoseShouldRevealDiagnosticFileKey, veyla::Value(true)},
        {NOLTDiagnoseShouldCompressDiagnosticFileKey, veyla::Value(true)},
        {NOLTDiagnoseShouldShowLegalDisclaimerKey, veyla::Value(true)},
        {NOLTDiagnoseShouldShowVerboseOutput, veyla::Value(true)},
        {NOLTDiagnoseApplicationToInspect, veyla::Value(std::string())},
    };
}

veyla::Dictionary readDiagnoseOptions(WordList& words) {
    veyla::Dictionary options = defaultDiagnoseOptions();
    // Words may come in any order, and a repeated "app" overwrites the earlier path. The resolver
    // gets this same list, so the loop goes on with what it leaves there.
    while (auto word = shiftArgument(words)) {
        if (*word == "app") {
            veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
            auto path = identity->pathURL();
            if (!path) fatalError(69, "unable to determine path to application");
            options[NOLTDiagnoseApplicationToInspect] = veyla::Value(*path);
        } else if (*word == "--no-reveal") {
            options[NOLTDiagnoseShouldRevealDiagnosticFileKey] = veyla::Value(false);
        } else if (*word == "--no-compress") {
            options[NOLTDiagnoseShouldCompressDiagnosticFileKey] = veyla::Value(false);
        } else if (*word == "--no-disclaimer") {
            options[NOLTDiagnoseShouldShowLegalDisclaimerKey] = veyla::Value(false);
        } else if (*word == "--no-verbose") {
            options[NOLTDiagnoseShouldShowVerboseOutput] = veyla::Value(false);
        } else {
            usageError("unknown diagnose sub-command \"%@\"", *word);
        }
    }
    return options;
}

const std::string& diagnosePrivacyNotice() {
    static const std::string notice =
        "This diagnostic tool creates files that let Zarvo look into problems with your computer and help "
        "Zarvo make its products better. The files it creates may hold personal information, including but "
        "not limited to the serial number or another unique number of this device, your user name, the names "
        "of your files and the name of your computer. Zarvo uses this information as its privacy policy, at "
        "https://www.zarvo.example/privacy/, describes, and does not share it with any third party. By "
        "running this tool and sending a copy of the files it creates to Zarvo, you consent to Zarvo's use "
        "of what they contain.";
    return notice;
}

int runDiagnose(const veyla::Dictionary& options) {
    int result = 0;
    // The worker owns its copy of the options; it stores the outcome before it stops the loop, and
    // the loop's stop is what publishes the outcome to this thread.
    std::thread worker([&result, options] {
        // Stays 70 when a std::exception is caught; a ProcessExit replaces it with its own status.
        int outcome = 70;
        try {
            outcome = diagnose(options);
        } catch (const ProcessExit& exit) {
            outcome = exit.status;
        } catch (const std::exception& e) {
            writeError(veyla::format("%s: internal error: %s\n", programName(), e.what()));
        }
        result = outcome;
        // Reached after a normal return and after both handlers; without it the calling thread
        // would wait in runMainRunLoop forever.
        stopMainRunLoop();
    });
    runMainRunLoop();
    // The worker holds a reference to result, so it must end before this frame does; destroying a
    // thread that is still joinable would also terminate the program.
    worker.join();
    return result;
}

int diagnoseCommand(WordList& words) { return runDiagnose(readDiagnoseOptions(words)); }

}  // namespace nolt
