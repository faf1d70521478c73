// The output routines in-process: displayed paths and the display name of an identity.
#include "Output.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Checks how paths, identities and messages come out as text, calling the routines directly in
// this process. The stub returns whatever path and identifier a test gives it, so the choice
// between the two is tested without real signed code. HOME, the absolute-path setting, the program
// name and the output streams outlive a single call, so each test sets those it relies on before
// it calls.
class StubIdentity : public veyla::CodeIdentity {
public:
    StubIdentity(std::optional<std::string> path, std::optional<std::string> id) : path_(std::move(path)), id_(std::move(id)) {}
    std::optional<std::string> pathURL() const override { return path_; }
    std::optional<std::string> signingIdentifier() const override { return id_; }
    veyla::CodeRequirementRef designatedRequirement() const override { return nullptr; }
    bool isVeylaSandboxed() const override { return false; }
    veyla::Result<veyla::Dictionary> getEntitlementsAndReturnError() const override { return veyla::Dictionary{}; }
    std::string description() const override { return "stub"; }
    veyla::Status checkSignature() const override { return {}; }

private:
    std::optional<std::string> path_, id_;
};

TEST(Output, DisplayPathAbbreviatesTheHomeByWholeComponents) {
    // The trailing slash must not keep "/home/u" itself from matching.
    setenv("HOME", "/home/u/", 1);
    nolt::setDisplayAbsolutePaths(false);
    EXPECT_EQ(nolt::displayPath(std::string("/home/u")), "~");
    EXPECT_EQ(nolt::displayPath(std::string("/home/u/Library/Containers/x")), "~/Library/Containers/x");
    // This path starts with the text "/home/u", but the match ends inside the component "user2".
    EXPECT_EQ(nolt::displayPath(std::string("/home/user2/x")), "/home/user2/x");
    EXPECT_EQ(nolt::displayPath(std::string("/tmp/x")), "/tmp/x");
    EXPECT_EQ(nolt::displayPath(std::optional<std::string>()), std::nullopt);
    nolt::setDisplayAbsolutePaths(true);
    EXPECT_EQ(nolt::displayPath(std::string("/home/u/x")), "/home/u/x");
    // The setting outlasts this test, so it is switched back.
    nolt::setDisplayAbsolutePaths(false);
}

TEST(Output, DisplayNameIsTheFullLocationElseTheIdentifier) {
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(nolt::displayNameForCodeIdentity(StubIdentity("/home/u/Applications/A.app", "com.a")), "/home/u/Applications/A.app");
    EXPECT_EQ(nolt::displayNameForCodeIdentity(StubIdentity(std::nullopt, "com.a")), "com.a");
}

TEST(Output, FatalErrorWritesTheProgramNameAndEndsWithTheStatus) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&buffer, &size);
    nolt::setOutputStreams(stdout, err);
    nolt::setProgramName("tool");
    int status = -1;
    try {
        nolt::fatalError(72, "%@ has no container", "/x/A.app");
    } catch (const nolt::ProcessExit& e) {
        status = e.status;
    }
    nolt::printWarning("container %@ is up-to-date", "~/c");
    // The memory stream's buffer and size are settled by the close, so both are read only after
    // it.
    std::fclose(err);
    nolt::setOutputStreams(nullptr, nullptr);
    EXPECT_EQ(status, 72);
    EXPECT_EQ(std::string(buffer, size), "tool: /x/A.app has no container\ntool: container ~/c is up-to-date\n");
    std::free(buffer);
}

}  // namespace
