#include "support/SigningFixtures.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PropertyList/PropertyList.h"

namespace signingtest {

void writePlist(const std::string& path, const veyla::Value& value) {
    testsupport::writeFile(path, veyla::plist::writeXMLPropertyList(value).value());
}

std::string makeBundle(const std::string& folder, const std::string& name, const std::string& bundleIdentifier) {
    std::string bundle = folder + "/" + name + ".app";
    // The empty entry makes the bundle folder itself, and parents come before children because
    // mkdir creates one level at a time. The enclosing folder must already exist.
    for (const char* sub : {"", "/Contents", "/Contents/Executables", "/Contents/Resources"})
        ::mkdir((bundle + sub).c_str(), 0755);
    writePlist(bundle + "/Contents/Info.plist",
               veyla::Value(veyla::Dictionary{{"BundleIdentifier", veyla::Value(bundleIdentifier)},
                                              {"BundleName", veyla::Value(name)},
                                              {"BundleExecutable", veyla::Value("Tool")},
                                              {"BundleVersion", veyla::Value("1.0")}}));
    testsupport::writeFile(bundle + "/Contents/Executables/Tool", "#!/bin/sh\necho tool\n");
    ::chmod((bundle + "/Contents/Executables/Tool").c_str(), 0755);
    testsupport::writeFile(bundle + "/Contents/Resources/data.txt", "some data\n");
    return bundle;
}

testsupport::ProcessResult vindle(const std::vector<std::string>& args) {
    std::string binary = testsupport::builtBinary("VINDLE");
    // A non-fatal check, since gtest's fatal ones cannot be used in a function that returns a
    // value.
    EXPECT_FALSE(binary.empty()) << "vindle is not built";
    return testsupport::runProcess(binary, args);
}

}  // namespace signingtest
