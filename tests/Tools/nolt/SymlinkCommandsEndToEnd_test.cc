// "symlink list" through the real nolt against a temporary home whose redirected folders are real
// folders, links, dangling and looping links, and names with accents in both compositions.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PropertyList/PropertyList.h"
#include "support/ToolHome.h"

namespace {

namespace fs = std::filesystem;
using toolhome::Case;
using toolhome::ToolHome;

const std::string kComposed = "Caf\xC3\xA9";     // "é" as one code point: 4 UTF-16 units, 5 bytes
const std::string kDecomposed = "Cafe\xCC\x81";  // "e" and a combining accent: 5 units, 6 bytes

std::string spaces(std::size_t n) { return std::string(n, ' '); }

class SymlinkListEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(fs::canonical(home.home()).string(), home.home()) << "the expected lines assume a home without links";
        const std::string h = home.home();
        outside = fs::canonical(fs::path(h).parent_path()).string() + "/outside desk";
        fs::create_directories(outside);
        fs::create_directories(h + "/Downloads");
        fs::create_directories(h + "/Media");
        fs::create_directories(h + "/Cafe");
        fs::create_directories(h + "/Projects/2026");
        fs::create_symlink(outside, h + "/Desktop");                    // outside the home
        fs::create_symlink("gone/away", h + "/Movies");                 // dangling
        fs::create_symlink(h + "/Media", h + "/Music");                 // inside the home
        fs::create_symlink("Zed", h + "/Zed");                          // a loop
        fs::create_symlink("Cafe", h + "/" + kComposed);
        fs::create_directories(h + "/" + kDecomposed);
        fs::create_symlink("2026", h + "/Projects/Current Work");
        // Pictures does not exist.
        writeList({"/tmp", "~/Zed", "alpha", "~/" + kComposed, "~/" + kDecomposed, "~/Cafe", "~/Cafes", "~/Caff",
                   "~/Projects/Current Work"});
    }
    void writeList(const std::vector<std::string>& entries) {
        veyla::Array array;
        for (const auto& entry : entries) array.push_back(veyla::Value(entry));
        fs::create_directories(home.path("Library/Veyla"));
        ASSERT_TRUE(veyla::plist::writeXMLPropertyListAtomically(veyla::Value(std::move(array)),
                                                                 home.path("Library/Veyla/RedirectedFolders.plist")));
    }
    ToolHome home;
    std::string outside;
};

TEST_F(SymlinkListEndToEnd, AnAlignedTableInOrder) {
    // The widest text, "~/Projects/Current Work", has 23 units; "/" sorts before "~", upper case
    // before lower, the two compositions of "Café" together (the longer first) and before "Caff".
    const std::string table =
        "Symlinks honored in the following paths:\n"
        "\t/tmp" + spaces(19) + "\n"
        "\t~/Cafe" + spaces(17) + "\n"
        "\t~/Cafes" + spaces(16) + "\n"
        "\t~/" + kDecomposed + spaces(16) + "\n"
        "\t~/" + kComposed + spaces(17) + " -> ~/Cafe\n"
        "\t~/Caff" + spaces(17) + "\n"
        "\t~/Desktop" + spaces(14) + " -> " + outside + "\n"
        "\t~/Downloads" + spaces(12) + "\n"
        "\t~/Movies" + spaces(15) + " -> ~/gone/away\n"
        "\t~/Music" + spaces(16) + " -> ~/Media\n"
        "\t~/Pictures" + spaces(13) + "\n"
        "\t~/Projects/Current Work -> ~/Projects/2026\n"
        "\t~/Zed" + spaces(18) + "\n"
        "\t~/alpha" + spaces(16) + "\n"
        "\n";
    expectCases(home, {
        {"list", {"symlink", "list"}, table, "", 0},
        {"show, surplus words ignored", {"symlink", "show", "surplus"}, table, "", 0},
        {"no sub-command", {"symlink"}, "", toolhome::usageErrorText("sub-command expected"), 64},
        {"sub-command in another case", {"symlink", "List"}, "", toolhome::usageErrorText("unknown symlink sub-command \"List\""), 64},
    });
}

TEST_F(SymlinkListEndToEnd, AbsolutePathsWithP) {
    // Without "/tmp" every folder lies in the home, so the order is that of the "~" form; every
    // text, and so the column, grows by the same amount, and the padding stays.
    writeList({"~/Zed", "~/Projects/Current Work"});
    const std::string h = home.home();
    expectCases(home, {{"-p", {"-p", "symlink", "list"},
                        "Symlinks honored in the following paths:\n"
                        "\t" + h + "/Desktop" + spaces(14) + " -> " + outside + "\n"
                        "\t" + h + "/Downloads" + spaces(12) + "\n"
                        "\t" + h + "/Movies" + spaces(15) + " -> " + h + "/gone/away\n"
                        "\t" + h + "/Music" + spaces(16) + " -> " + h + "/Media\n"
                        "\t" + h + "/Pictures" + spaces(13) + "\n"
                        "\t" + h + "/Projects/Current Work -> " + h + "/Projects/2026\n"
                        "\t" + h + "/Zed" + spaces(18) + "\n"
                        "\n",
                        "", 0}});
}

TEST_F(SymlinkListEndToEnd, AListThatCannotBeReadGivesNoRedirector) {
    const std::string list = home.path("Library/Veyla/RedirectedFolders.plist");
    testsupport::writeFile(list, veyla::plist::writeXMLPropertyList(veyla::Value(veyla::Dictionary{{"a", veyla::Value("b")}})).value());
    expectCases(home, {{"not an array", {"symlink", "list"}, "",
                        "nolt: failed to get path alias info: " + list + " is not an array of folder paths\n", 65}});
}

}  // namespace
