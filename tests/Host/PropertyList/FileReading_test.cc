#include <gtest/gtest.h>

#include "PropertyList/PropertyList.h"

namespace {

// An endless stream of bytes that are no property list is refused from its first bytes instead of
// being read into memory without end.
TEST(PropertyListFile, EndlessInputOfNeitherFormatIsRefusedAtOnce) {
    auto value = veyla::plist::readPropertyListFile("/dev/zero");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().domain, veyla::plist::QuPropertyListErrorDomain);
    EXPECT_EQ(value.error().localizedDescription, "/dev/zero: not a property list: neither XML nor binary");
}

TEST(PropertyListFile, AFolderOrAMissingFileIsAPosixError) {
    auto missing = veyla::plist::readPropertyListFile("/nonexistent/file.plist");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, veyla::QuPOSIXErrorDomain);
    EXPECT_EQ(missing.error().code, ENOENT);
    auto folder = veyla::plist::readPropertyListFile("/");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
}

}  // namespace
