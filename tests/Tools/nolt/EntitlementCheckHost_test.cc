// "entitlement check" of an application in-process, on a host whose code-identity service hands out
// identities the real host cannot make: sandboxed but with unreadable entitlements, or without a
// location.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Commands.h"
#include "Interfaces/Host.h"

namespace {

// The answers are fixed at construction and independent of each other, so a test can combine a
// sandboxed identity with entitlements that cannot be read.
class FakeIdentity : public veyla::CodeIdentity {
public:
    FakeIdentity(std::optional<std::string> path, bool sandboxed, std::optional<veyla::Dictionary> entitlements)
        : path_(std::move(path)), sandboxed_(sandboxed), entitlements_(std::move(entitlements)) {}
    std::optional<std::string> pathURL() const override { return path_; }
    std::optional<std::string> signingIdentifier() const override { return "com.example.fake"; }
    veyla::CodeRequirementRef designatedRequirement() const override { return nullptr; }
    bool isVeylaSandboxed() const override { return sandboxed_; }
    // No value means that reading fails. An empty dictionary is something else: the reading
    // succeeds and finds no entitlements.
    veyla::Result<veyla::Dictionary> getEntitlementsAndReturnError() const override {
        if (!entitlements_) return veyla::failure(veyla::Error::osStatus(-67062, "entitlements are unreadable"));
        return *entitlements_;
    }
    std::string description() const override { return "fake identity"; }
    veyla::Status checkSignature() const override { return {}; }

private:
    std::optional<std::string> path_;
    bool sandboxed_;
    std::optional<veyla::Dictionary> entitlements_;
};

// Whatever path or process is asked for, the answer is the one identity given at construction. The
// words of a test therefore choose the kind of lookup but not its result.
class FakeCodeIdentityService : public veyla::CodeIdentityService {
public:
    explicit FakeCodeIdentityService(veyla::CodeIdentityRef identity) : identity_(std::move(identity)) {}
    veyla::Result<veyla::CodeIdentityRef> codeIdentityOfApplicationAtURL(const std::string&) override { return identity_; }
    veyla::Result<veyla::CodeIdentityRef> dynamicCodeIdentityForProcessIdentifier(pid_t) override { return identity_; }
    veyla::Result<veyla::CodeRequirementRef> initWithText(const std::string&) override {
        return veyla::failure(veyla::Error::osStatus(-1, "not used"));
    }

private:
    veyla::CodeIdentityRef identity_;
};

struct Outcome {
    std::string out;
    std::string err;
    int status;
};

// Runs the command on words with the identity installed, capturing both streams.
Outcome runCheck(veyla::CodeIdentityRef identity, nolt::WordList words) {
    // The host is global to the process, so it is kept here and put back after the run. Only the
    // code-identity service is replaced; the other services stay those of the saved host.
    veyla::Host saved = veyla::currentHost();
    veyla::Host host = saved;
    host.codeIdentity = std::make_shared<FakeCodeIdentityService>(std::move(identity));
    veyla::setCurrentHost(host);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    nolt::setOutputStreams(out, err);
    int status = 0;
    // In-process, the command ends by throwing ProcessExit with its status. A plain return leaves
    // the status at 0.
    try {
        nolt::entitlementCheckCommand(words);
    } catch (const nolt::ProcessExit& exit) {
        status = exit.status;
    }
    // The streams are taken away before slurp closes the files, so that no later output is sent to
    // a closed FILE.
    nolt::setOutputStreams(nullptr, nullptr);
    veyla::setCurrentHost(saved);
    auto slurp = [](std::FILE* f) {
        std::string text;
        // After the writes the position is at the end of the file. Rewinding is also what the C
        // library requires between writing to a stream and reading from it.
        std::rewind(f);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        // A file from tmpfile is deleted when it is closed, so each stream can be slurped once.
        std::fclose(f);
        return text;
    };
    return {slurp(out), slurp(err), status};
}

// The identity passes the sandbox check and fails one step later, when its entitlements are read.
// With "--plist" too, standard output holds only the plain message and no part of a document.
TEST(EntitlementCheckOnAFakeHost, UnreadableEntitlementsEndWithStatus78AndNoReport) {
    auto identity = std::make_shared<FakeIdentity>("/Applications/Fake.app", true, std::nullopt);
    for (const auto& words : {nolt::WordList{"--file", "/Applications/Fake.app"}, nolt::WordList{"--plist", "--file", "/Applications/Fake.app"}}) {
        auto r = runCheck(identity, words);
        EXPECT_EQ(r.out, "/Applications/Fake.app can't get entitlements\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 78);
    }
}

TEST(EntitlementCheckOnAFakeHost, AnIdentityWithoutLocationIsNamedByItsSigningIdentifier) {
    auto unsandboxed = std::make_shared<FakeIdentity>(std::nullopt, false, veyla::Dictionary{});
    // The process number only selects the lookup by process, since the fake does not look at it.
    // With no path to print, the message falls back to the signing identifier.
    auto r = runCheck(unsandboxed, {"--pid", "1"});
    EXPECT_EQ(r.out, "com.example.fake not signed with Veyla entitlements\n");
    EXPECT_EQ(r.status, 78);

    // A sandboxed identity is judged by the entitlements the service reports, not by its answer to
    // isVeylaSandboxed.
    auto sandboxed = std::make_shared<FakeIdentity>(std::nullopt, true,
                                                    veyla::Dictionary{{"com.zarvo.security.veyla", veyla::Value("on")}});
    // "on" is a string and not a boolean. Status 65 with a rule's error, and not 78, shows that
    // the sandbox check was passed and the rules then judged the value.
    auto checked = runCheck(sandboxed, {"--pid", "1"});
    EXPECT_EQ(checked.out, "Error: com.zarvo.security.veyla needs to be a boolean (YES or NO), not: on\n");
    EXPECT_EQ(checked.status, 65);
}

}  // namespace
