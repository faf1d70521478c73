// A small code-identity stand-in and a temporary home, so the container store can be tested on its
// own: requirements are texts; `identifier "X"` is met by code signed as X, "always" by anything.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Foundation/Format.h"
#include "Interfaces/CodeIdentity.h"
#include "Interfaces/ContainerStore.h"
#include "Linux/Containers/LinuxContainers.h"
#include "Linux/LinuxHost.h"
#include "support/TestSupport.h"
#include "support/TmpfsMount.h"
#include "support/Unprivileged.h"

namespace containertest {

using namespace veyla;

// The whole meaning sits in the text, which is never parsed: two requirements are equal only when
// their texts match byte for byte, so an extra space makes a different one.
class FakeRequirement : public CodeRequirement {
public:
    explicit FakeRequirement(std::string text) : text_(std::move(text)) {}
    std::string text() const override { return text_; }
    bool isEqual(const CodeRequirement& other) const override { return other.text() == text_; }
    // Builds the one text that this code would meet and compares it: code signed as
    // com.zarvo.Scrivlo meets `identifier "com.zarvo.Scrivlo"`. Code without an identifier meets
    // nothing but "always", and the flags argument is ignored.
    Status validateCode(const CodeIdentity& code, std::uint32_t) const override {
        if (text_ == "always") return {};
        auto id = code.signingIdentifier();
        if (id && text_ == "identifier \"" + *id + "\"") return {};
        return failure(Error::osStatus(kCodeRequirementNotSatisfiedStatus, "requirement not met"));
    }

private:
    std::string text_;
};

// Answers from the values it was built with and never looks at the disk, so the path need not
// exist. A nullopt id plays unsigned code.
class FakeIdentity : public CodeIdentity {
public:
    FakeIdentity(std::optional<std::string> id, std::optional<std::string> path, Dictionary entitlements = {})
        : id_(std::move(id)), path_(std::move(path)), entitlements_(std::move(entitlements)) {}
    std::optional<std::string> pathURL() const override { return path_; }
    std::optional<std::string> signingIdentifier() const override { return id_; }
    // Must keep the same wording as validateCode builds, so that code meets its own requirement,
    // as does any other identity with the same id. Null when there is no id.
    CodeRequirementRef designatedRequirement() const override {
        if (!id_) return nullptr;
        return std::make_shared<FakeRequirement>("identifier \"" + *id_ + "\"");
    }
    bool isVeylaSandboxed() const override { return false; }
    Result<Dictionary> getEntitlementsAndReturnError() const override { return entitlements_; }
    std::string description() const override { return path_ ? *path_ : id_.value_or("(unsigned)"); }
    // Succeeds even for an identity without an id, so it does not tell signed code from unsigned.
    Status checkSignature() const override { return {}; }

private:
    std::optional<std::string> id_;
    std::optional<std::string> path_;
    Dictionary entitlements_;
};

// Parses anything but texts that hold "(" without ")".
class FakeCodeIdentityService : public CodeIdentityService {
public:
    // Both lookups fail by design: tests hand their identities to the store directly, as create
    // does with app.
    Result<CodeIdentityRef> codeIdentityOfApplicationAtURL(const std::string&) override {
        return failure(Error::osStatus(-1, "not in this fixture"));
    }
    Result<CodeIdentityRef> dynamicCodeIdentityForProcessIdentifier(pid_t) override {
        return failure(Error::osStatus(-1, "not in this fixture"));
    }
    Result<CodeRequirementRef> initWithText(const std::string& text) override {
        // Only the presence of the two characters counts, not their order or number: "a (" and the
        // empty text are refused, ")(" is accepted.
        if (text.empty() || (text.find('(') != std::string::npos && text.find(')') == std::string::npos))
            return failure(Error::osStatus(-67052, "syntax error at offset 0"));
        return std::make_shared<FakeRequirement>(text);
    }
};

// A temporary home (HOME is pointed at it) and a store over it.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = temp / "home";
        mkdir(home.c_str(), 0755);
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        previousHome = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        setenv("HOME", home.c_str(), 1);
        // Made after HOME is set, so that the store and containerPath speak of the same home.
        store = makeLinuxContainerStore(std::make_shared<FakeCodeIdentityService>());
    }
    // Tells a HOME that was unset from one that was set, so later tests in the process find what
    // was there before.
    void TearDown() override {
        if (previousHome) setenv("HOME", previousHome->c_str(), 1);
        else unsetenv("HOME");
    }

    FakeIdentity app(const std::string& id = "com.zarvo.Scrivlo") const {
        return FakeIdentity(id, temp / "Applications/Scrivlo.app");
    }
    std::string containerPath(const std::string& id = "com.zarvo.Scrivlo") const {
        return home + "/Library/Containers/" + id;
    }
    // A failure is recorded without ending the test and gives null, so callers check the pointer
    // before using it.
    std::shared_ptr<VeylaMutableContainer> create(const std::string& id = "com.zarvo.Scrivlo") {
        auto container = store->containerForCodeIdentity(app(id), kVeylaContainerCreateIfMissing);
        EXPECT_TRUE(container.has_value()) << (container ? "" : container.error().localizedDescription);
        return container ? *container : nullptr;
    }

    // Declared first and so destroyed last: the folder is removed after the store is gone.
    testsupport::TempDir temp;
    std::string home;
    std::optional<std::string> previousHome;
    std::shared_ptr<ContainerStore> store;
};

// Uses lstat, so a symbolic link to a folder is not a folder here.
inline bool isFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// A dangling symbolic link counts as existing, since the link itself is looked at.
inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}
// Empty when the path is missing or no link. readlink writes no ending zero, hence the explicit
// length.
inline std::string linkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace containertest

#include <grp.h>
#include <pwd.h>

namespace containertest {

using testsupport::nobodyIds;
using testsupport::runInChild;
using testsupport::UserIds;

using testsupport::TmpfsMount;

// Writes into path until the file system is full.
inline void fillFileSystem(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    // A whole block can be refused while a few bytes are still free, so single bytes take up the
    // rest. The file stays, and holds the space until it is removed.
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) close(fd);
}

}  // namespace containertest
