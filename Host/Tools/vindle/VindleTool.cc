/*
 * Carries out one command on a bundle: signing it, verifying its signature or showing it.
 * Tool::run has parse turn the words into Options and check their combination, then calls the one
 * method for the chosen mode, which works from those Options. Problems travel as return values: a
 * UsageError makes run print the usage text, while a failed operation goes through fail. Reports
 * and errors go to the error stream, so the output stream carries just the help text and what emit
 * writes there.
 */
#include "VindleTool.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/AtomicFile.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/CodeSigning/LinuxCodeIdentity.h"
#include "PropertyList/PropertyList.h"

namespace vindle {

namespace {

using namespace veyla;
using namespace veyla::codesigning;

constexpr const char* kUsage =
    "usage: vindle --sign BUNDLE [--identifier ID] [--team TEAM] [--entitlements FILE] [--requirement TEXT]\n"
    "       vindle --verify [--verbose=N] BUNDLE\n"
    "       vindle --display [--verbose=N] [--entitlements=:-] [--requirements=-] BUNDLE\n"
    "       vindle --help\n";

constexpr const char* kHelp =
    "\n"
    "Signs an application bundle (a folder NAME.app with Contents/Info.plist), verifies its\n"
    "signature, or shows it. The signature is Contents/Signature.plist.\n"
    "\n"
    "  --sign BUNDLE          seal the bundle's files and write its signature\n"
    "    --identifier ID      signing identifier (default: BundleIdentifier of Info.plist)\n"
    "    --team TEAM          team identifier; without it the signature is ad hoc\n"
    "    --entitlements FILE  entitlements, a property-list dictionary\n"
    "    --requirement TEXT   designated requirement (default: identifier and team, or\n"
    "                         identifier and code hash when ad hoc)\n"
    "  --verify BUNDLE        exit 0 when the signature holds and the bundle satisfies its\n"
    "                         designated requirement, 1 with the reason when not\n"
    "  --display BUNDLE       identifier, team, code hash and sealed files, on standard error\n"
    "    --entitlements=:-    also the entitlements as an XML property list on standard output\n"
    "                         (\":PATH\" or \"PATH\" writes them to a file)\n"
    "    --requirements=-     also the designated requirement on standard output\n"
    "                         (\"PATH\" writes it to a file)\n"
    "  --verbose[=N], -v      more detail (N >= 2 lists each sealed file, 3 with its hash)\n"
    "\n"
    "Exit status: 0 success, 1 failure, 64 usage error.\n";

// kNone means no mode option was seen; parse accepts it only together with help.
enum class Mode { kNone, kSign, kVerify, kDisplay };

// An absent optional means the option was not given, while "--team=" gives an empty string. A
// value given twice keeps the last one, but a second bundle is an error.
struct Options {
    Mode mode = Mode::kNone;
    std::optional<std::string> bundle;
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    std::optional<std::string> entitlements;  // sign: input file; display: output destination
    std::optional<std::string> requirement;   // sign: requirement text
    std::optional<std::string> requirements;  // display: output destination
    long verbose = 0;
    bool help = false;
};

struct UsageError {
    std::string message;
};

// Keeps only the two streams as members; the command itself lives in the Options that run passes
// on.
class Tool {
public:
    Tool(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

    int run(int argc, char** argv) {
        Options options;
        if (auto problem = parse(argc, argv, options)) {
            std::fprintf(err_, "vindle: %s\n%s", problem->message.c_str(), kUsage);
            return kExitUsage;
        }
        if (options.help) {
            std::fprintf(out_, "%s%s", kUsage, kHelp);
            return kExitSuccess;
        }
        switch (options.mode) {
        case Mode::kSign: return sign(options);
        case Mode::kVerify: return verify(options);
        case Mode::kDisplay: return display(options);
        case Mode::kNone: break;
        }
        return kExitUsage;
    }

private:
    // Takes the value of an option given as "--name=value" or "--name value".
    static std::optional<UsageError> takeValue(std::string_view arg, std::string_view name, int& i, int argc,
                                               char** argv, std::optional<std::string>& into, bool& matched) {
        // Tells the caller whether arg was this option at all; the returned error is a separate
        // matter, as an option without its value matches and fails.
        matched = false;
        if (arg == name) {
            matched = true;
            if (i + 1 >= argc) return UsageError{std::string(name) + " needs a value"};
            // Moves the caller's loop index, so the value is not read again as a bundle. The word
            // is taken as it is: "--team --verify" makes "--verify" the team.
            into = argv[++i];
            return std::nullopt;
        }
        // The "=" must follow the name directly. Against "--requirement" (13 characters) the word
        // "--requirements=-" has "s" at index 13 and does not match; the size test keeps that
        // index in range.
        if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
            matched = true;
            into = std::string(arg.substr(name.size() + 1));
        }
        return std::nullopt;
    }

    // Works in two stages: the loop reads the words, then the checks after it judge the
    // combination, because the options may come in any order and the mode may be the last word.
    static std::optional<UsageError> parse(int argc, char** argv, Options& options) {
        auto setMode = [&](Mode mode, std::string_view arg) -> std::optional<UsageError> {
            if (options.mode != Mode::kNone && options.mode != mode)
                return UsageError{"only one of --sign, --verify and --display may be given (" + std::string(arg) + ")"};
            options.mode = mode;
            return std::nullopt;
        };
        bool optionsEnded = false;
        for (int i = 1; i < argc; ++i) {
            std::string_view arg = argv[i];
            // A lone "-" and an empty word count as the bundle. The empty test must come before
            // front(), which is undefined on an empty view.
            if (optionsEnded || arg.empty() || arg.front() != '-' || arg == "-") {
                if (options.bundle) return UsageError{"more than one bundle given: \"" + std::string(arg) + "\""};
                options.bundle = std::string(arg);
                continue;
            }
            if (arg == "--") {
                optionsEnded = true;
                continue;
            }
            if (arg == "--help" || arg == "-h") {
                // Parsing goes on, so a bad option after --help is still a usage error.
                options.help = true;
                continue;
            }
            std::optional<UsageError> problem;
            // Plain --verbose only raises the level to at least 1: "--verbose=3 -v" stays at 3.
            // The form with a number sets the level outright, so it can also lower it.
            if (arg == "--sign" || arg == "-s") problem = setMode(Mode::kSign, arg);
            else if (arg == "--verify") problem = setMode(Mode::kVerify, arg);
            else if (arg == "--display" || arg == "-d") problem = setMode(Mode::kDisplay, arg);
            else if (arg == "--verbose" || arg == "-v") options.verbose = std::max(options.verbose, 1L);
            else if (arg.starts_with("--verbose=")) {
                std::string digits(arg.substr(10));
                char* end = nullptr;
                long level = std::strtol(digits.c_str(), &end, 10);
                // An empty text is tested by itself, because strtol would leave end on the
                // terminator and return 0. Text such as "2x" leaves end on the "x" and is refused.
                if (digits.empty() || *end != '\0' || level < 0)
                    return UsageError{"--verbose needs a number that is 0 or more: \"" + digits + "\""};
                options.verbose = level;
            } else {
                bool matched = false;
                struct Valued {
                    const char* name;
                    std::optional<std::string>* into;
                } valued[] = {{"--identifier", &options.identifier},     {"--team", &options.team},
                              {"--entitlements", &options.entitlements}, {"--requirement", &options.requirement},
                              {"--requirements", &options.requirements}};
                for (auto& option : valued) {
                    problem = takeValue(arg, option.name, i, argc, argv, *option.into, matched);
                    // takeValue clears matched on each call, so going on after a match would lose
                    // it and report a known option as unknown.
                    if (matched) break;
                }
                if (!matched) return UsageError{"unknown option \"" + std::string(arg) + "\""};
            }
            if (problem) return problem;
        }
        // With help the checks below are skipped: "vindle --help" needs neither mode nor bundle.
        if (options.help) return std::nullopt;
        if (options.mode == Mode::kNone) return UsageError{"one of --sign, --verify or --display is required"};
        if (!options.bundle) return UsageError{"no bundle given"};
        auto onlyWithSign = [&](const std::optional<std::string>& value, const char* name) -> std::optional<UsageError> {
            if (value && options.mode != Mode::kSign) return UsageError{std::string(name) + " is only used with --sign"};
            return std::nullopt;
        };
        if (auto p = onlyWithSign(options.identifier, "--identifier")) return p;
        if (auto p = onlyWithSign(options.team, "--team")) return p;
        if (auto p = onlyWithSign(options.requirement, "--requirement")) return p;
        if (options.requirements && options.mode != Mode::kDisplay)
            return UsageError{"--requirements is only used with --display"};
        if (options.entitlements && options.mode == Mode::kVerify)
            return UsageError{"--entitlements is not used with --verify"};
        // sign prefers a given identifier over the one in Info.plist, so an empty one would hide
        // it.
        if (options.identifier && options.identifier->empty()) return UsageError{"--identifier must not be empty"};
        // A team that is present but empty would still be passed on as a team, not as an absent
        // one.
        if (options.team && options.team->empty()) return UsageError{"--team must not be empty"};
        return std::nullopt;
    }

    int fail(const std::string& subject, const std::string& reason) {
        std::fprintf(err_, "vindle: %s: %s\n", subject.c_str(), reason.c_str());
        return kExitFailure;
    }

    // Fills the whole request first and calls signBundle last, so a missing identifier or unusable
    // entitlements end the command before anything is signed.
    int sign(const Options& options) {
        auto bundle = readBundle(*options.bundle);
        if (!bundle) return fail(*options.bundle, bundle.error().description());
        SigningRequest request;
        if (options.identifier) {
            request.identifier = *options.identifier;
        } else if (auto identifier = bundle->bundleIdentifier(); identifier && !identifier->empty()) {
            request.identifier = *identifier;
        } else {
            return fail(*options.bundle, "no --identifier given and Info.plist has no \"BundleIdentifier\"");
        }
        request.team = options.team;
        if (options.entitlements) {
            auto entitlements = plist::readPropertyListFile(*options.entitlements);
            // The reader's messages already name the file.
            if (!entitlements) return fail("--entitlements", entitlements.error().description());
            // A property list may also hold an array or a single value at its top, which cannot
            // serve as entitlements.
            if (!entitlements->isDictionary())
                return fail(*options.entitlements, "the entitlements are not a property-list dictionary");
            request.entitlements = entitlements->dictionary();
        }
        request.requirementText = options.requirement;
        auto signature = signBundle(*bundle, request);
        if (!signature) return fail(*options.bundle, signature.error().description());
        // The joined team text is a temporary that lives until the end of the whole fprintf call,
        // so its c_str() stays valid there.
        if (options.verbose >= 1)
            std::fprintf(err_, "%s: signed as \"%s\"%s\n", bundle->path.c_str(), signature->identifier.c_str(),
                         signature->team ? (" for team \"" + *signature->team + "\"").c_str() : " (ad hoc)");
        return kExitSuccess;
    }

    int verify(const Options& options) {
        auto identity = staticCodeIdentity(*options.bundle);
        if (!identity) return fail(*options.bundle, identity.error().description());
        const auto& code = static_cast<const LinuxCodeIdentity&>(**identity);
        if (!code.signature()) return fail(*options.bundle, "code is not signed");
        // One validation checks the signature, the seal and then the requirement.
        auto designated = code.designatedRequirement();
        auto satisfied = designated->validateCode(code);
        // Any other error means an earlier check failed, and ends here. An unsatisfied requirement
        // is held back, because the signature and seal have passed by then: the verbose line can
        // say that the signature holds before the failure is reported.
        if (!satisfied && satisfied.error().code != kCodeRequirementNotSatisfiedStatus)
            return fail(*options.bundle, satisfied.error().description());
        if (options.verbose >= 1) std::fprintf(err_, "%s: the signature holds\n", code.bundle()->path.c_str());
        if (!satisfied) return fail(*options.bundle, "does not satisfy its designated requirement: " + designated->text());
        if (options.verbose >= 1)
            std::fprintf(err_, "%s: satisfies its designated requirement\n", code.bundle()->path.c_str());
        return kExitSuccess;
    }

    // Writes text to standard output for "-" or ":-", else to the path (":" prefix optional).
    int emit(const std::string& destination, const std::string& text, const std::string& what) {
        if (destination == "-" || destination == ":-") {
            std::fputs(text.c_str(), out_);
            std::fflush(out_);
            return kExitSuccess;
        }
        // ":out.plist" and "out.plist" name the same file. One colon is dropped, so "::x" writes
        // to ":x".
        std::string path = destination.starts_with(":") ? destination.substr(1) : destination;
        // Reached with "" or ":"; there is no path to name, so the message names the option.
        if (path.empty()) return fail(what, "no destination given");
        if (auto written = writeFileAtomically(path, text); !written) return fail(path, written.error().description());
        return kExitSuccess;
    }

    // Shows what the signature records and leaves validating it to verify. The report goes to the
    // error stream, so entitlements or requirement on standard output can be piped on their own.
    int display(const Options& options) {
        auto identity = staticCodeIdentity(*options.bundle);
        if (!identity) return fail(*options.bundle, identity.error().description());
        const auto& code = static_cast<const LinuxCodeIdentity&>(**identity);
        const BundleInfo& bundle = *code.bundle();
        if (!code.signature()) return fail(*options.bundle, "code is not signed");
        const Signature& signature = *code.signature();

        std::fprintf(err_, "Path=%s\n", bundle.path.c_str());
        if (auto executable = bundle.bundleExecutable())
            std::fprintf(err_, "Executable=%s/%s/%s\n", bundle.path.c_str(), kExecutablesFolder, executable->c_str());
        std::fprintf(err_, "Identifier=%s\n", signature.identifier.c_str());
        if (options.verbose >= 1) {
            if (auto id = bundle.bundleIdentifier()) std::fprintf(err_, "BundleIdentifier=%s\n", id->c_str());
            if (auto version = bundle.bundleVersion()) std::fprintf(err_, "BundleVersion=%s\n", version->c_str());
        }
        std::fprintf(err_, "TeamIdentifier=%s\n", signature.team ? signature.team->c_str() : "not set");
        std::fprintf(err_, "Signature=%s\n", signature.team ? "team" : "ad hoc");
        std::fprintf(err_, "CodeHash=%s\n", signature.codeHash.c_str());
        std::fprintf(err_, "SealedFiles=%zu\n", signature.seal.size());
        // Levels add up: 2 lists the sealed paths, 3 puts the hash before each path.
        if (options.verbose >= 2) {
            for (const auto& [path, hash] : signature.seal) {
                if (options.verbose >= 3)
                    std::fprintf(err_, "Sealed=%s %s\n", hash.string().c_str(), path.c_str());
                else
                    std::fprintf(err_, "Sealed=%s\n", path.c_str());
            }
        }
        // Flushed before emit writes, so the report comes first when both streams lead to the same
        // terminal.
        std::fflush(err_);
        if (options.entitlements) {
            // A signature without entitlements gives an empty dictionary, so the output is still a
            // complete property list.
            auto xml = plist::writeXMLPropertyList(Value(signature.entitlements.value_or(Dictionary{})));
            if (!xml) return fail(*options.bundle, xml.error().description());
            // A failed write ends the command here, and the requirement is then not written.
            if (int status = emit(*options.entitlements, *xml, "--entitlements"); status != kExitSuccess) return status;
        }
        if (options.requirements) {
            std::string text = "designated => " + code.designatedRequirement()->text() + "\n";
            if (int status = emit(*options.requirements, text, "--requirements"); status != kExitSuccess) return status;
        }
        return kExitSuccess;
    }

    // Borrowed from the caller of runVindle: Tool writes and flushes but does not close them.
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace

int runVindle(int argc, char** argv, std::FILE* out, std::FILE* err) { return Tool(out, err).run(argc, argv); }

}  // namespace vindle
