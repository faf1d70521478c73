// The manual page: it formats without warnings and documents every command of the usage text, every
// way to name an application and every exit status the tool uses.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "UsageText.h"
#include "support/TestSupport.h"

namespace {

const std::string kManualPage = NOLT_BINARY_DIR "/packaging/nolt.1";

// The page as man shows it, with the overstriking of bold and underlined text removed.
std::string renderedManualPage() {
    testsupport::ProcessOptions options;
    options.env["MANWIDTH"] = "200";
    options.env["MAN_KEEP_FORMATTING"] = std::nullopt;
    auto man = testsupport::runProcess("man", {"-l", kManualPage}, [&] {
        options.argv0 = "man";
        return options;
    }());
    EXPECT_EQ(man.status, 0) << man.err;
    std::string text;
    for (char c : man.out) {
        if (c == '\b') {
            if (!text.empty()) text.pop_back();
        } else {
            text += c;
        }
    }
    return text;
}

// "container acl add", "diagnose", ...: the words of each command line of the usage text, up to its
// first argument.
std::set<std::string> usageTextCommands() {
    std::set<std::string> commands;
    std::istringstream lines(nolt::kUsageText);
    std::string line;
    const std::regex commandLine("^   ([a-z]+( [a-z]+)*)( .*)?$");
    bool inCommands = false;
    for (std::smatch match; std::getline(lines, line);) {
        if (line == "Available commands:") inCommands = true;
        if (line.starts_with("Applications may be specified")) inCommands = false;
        if (inCommands && std::regex_match(line, match, commandLine)) commands.insert(match[1]);
    }
    return commands;
}

class ManualPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kManualPage)) GTEST_SKIP() << "the manual page is not built (no scdoc)";
    }
};

TEST_F(ManualPage, FormatWithoutWarnings) {
    for (const char* page : {"nolt", "vindle", "crandle", "veyla-run"}) {
        testsupport::ProcessOptions options;
        options.argv0 = "man";
        auto man = testsupport::runProcess("man", {"--warnings", "-l", NOLT_BINARY_DIR "/packaging/" + std::string(page) + ".1"}, options);
        EXPECT_EQ(man.status, 0) << page;
        EXPECT_EQ(man.err, "") << page;
        EXPECT_NE(man.out.find("NAME"), std::string::npos) << page;
    }
}

TEST_F(ManualPage, DocumentsEveryCommandOfTheUsageText) {
    const std::set<std::string> commands = usageTextCommands();
    // The reading of the usage text itself must find the commands, or the check below checks nothing.
    ASSERT_TRUE(commands.contains("container acl add"));
    ASSERT_TRUE(commands.contains("symlink list"));
    ASSERT_TRUE(commands.contains("diagnose"));
    const std::string page = renderedManualPage();
    for (const std::string& command : commands)
        EXPECT_NE(page.find("\n       " + command), std::string::npos) << "no entry for \"" << command << "\"";
    for (const char* more : {"container migrate", "container acl unrestrict", "help"})
        EXPECT_NE(page.find(std::string("\n       ") + more), std::string::npos) << "no entry for \"" << more << "\"";
}

TEST_F(ManualPage, DocumentsApplicationFormsOptionsAndExitStatuses) {
    const std::string page = renderedManualPage();
    for (const char* word : {"--file", "--bundle", "--pid", "--container-path", "--plist-in", "--plist",
                             "--no-compress", "--no-disclaimer", "--no-reveal", "--no-verbose", "HOME",
                             "SUDO_USER", "/tmp/nolt.log", "EXAMPLES"})
        EXPECT_NE(page.find(word), std::string::npos) << word;

    // Every status of the table in docs/architecture.md has an entry of its own.
    const std::string architecture = testsupport::readFile(NOLT_SOURCE_DIR "/docs/architecture.md");
    const std::regex tableRow("\n\\| ([0-9]+) \\|");
    const auto exitSection = page.find("EXIT STATUS");
    ASSERT_NE(exitSection, std::string::npos);
    int statuses = 0;
    for (auto row = std::sregex_iterator(architecture.begin(), architecture.end(), tableRow);
         row != std::sregex_iterator(); ++row, ++statuses) {
        const std::string status = (*row)[1];
        EXPECT_NE(page.find("\n       " + status + "\n", exitSection), std::string::npos) << "status " << status;
    }
    EXPECT_GE(statuses, 10) << "the exit status table of docs/architecture.md was not found";
}

}  // namespace
