// The manual page: it formats without warnings and documents every command of the usage text, every
// way to name an application and every exit status the tool uses.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UsageText.h"
#include "support/TestSupport.h"
#include "support/ToolHome.h"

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
    for (const char* page : {"nolt", "vindle", "crandle", "veyla-run", "veyla-access"}) {
        testsupport::ProcessOptions options;
        options.argv0 = "man";
        auto man = testsupport::runProcess("man", {"--warnings", "-l", NOLT_BINARY_DIR "/packaging/" + std::string(page) + ".1"}, options);
        EXPECT_EQ(man.status, 0) << page;
        EXPECT_EQ(man.err, "") << page;
        EXPECT_NE(man.out.find("NAME"), std::string::npos) << page;
    }
}

// A hyphen put in at a line's end breaks a path or a command copied from the page
// ("/usr/libexec/Veyla/con-" "tainer_check.rb"). Formatters that set hyphenation anew at the page's
// header from the HY register (as newer ones do) must find it off there too: the macro file below
// makes this formatter do the same. U+2010 is the hyphen the formatter inserts.
TEST_F(ManualPage, NoPageIsHyphenatedAtAnyWidth) {
    testsupport::TempDir macros;
    testsupport::writeFile(macros / "header-hyphenation.tmac", ".am TH\n.hy \\\\n[HY]\n..\n");
    std::vector<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(NOLT_BINARY_DIR "/packaging"))
        if (entry.path().extension() == ".1") pages.push_back(entry.path().stem());
    ASSERT_GE(pages.size(), 4u) << "the manual pages were not found";
    for (const std::string& page : pages) {
        for (int width : {40, 47, 55, 63, 72, 80}) {
            testsupport::ProcessOptions options;
            options.argv0 = "groff";
            auto rendered = testsupport::runProcess(
                "groff", {"-man", "-M" + macros.path(), "-mheader-hyphenation", "-Tutf8", "-P-cbou", "-rLL=" + std::to_string(width) + "n",
                          NOLT_BINARY_DIR "/packaging/" + page + ".1"},
                options);
            ASSERT_EQ(rendered.status, 0) << rendered.err;
            ASSERT_NE(rendered.out.find("NAME"), std::string::npos) << page;
            const auto at = rendered.out.find("\u2010");
            EXPECT_EQ(at, std::string::npos) << page << " at " << width << " columns: "
                                             << rendered.out.substr(at == std::string::npos ? 0 : at - std::min<std::size_t>(at, 60), 80);
        }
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

// The container examples of the page, as a reader runs them: in order, twice (the second time the
// container is there), each ending with status 0, and leaving the application its container.
TEST(ManualPageExamples, TheContainerExamplesRunAsShown) {
    const std::string source = testsupport::readFile(NOLT_SOURCE_DIR "/packaging/nolt.1.scd");
    const auto examples = source.find("\n# EXAMPLES\n");
    ASSERT_NE(examples, std::string::npos);
    std::vector<std::string> commands;
    std::istringstream lines(source.substr(examples, source.find("\n# ", examples + 1) - examples));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("\t")) line.erase(0, 1);
        if (line.ends_with("++")) line.resize(line.size() - 2);
        if (line.starts_with("nolt container ")) commands.push_back(line);
    }
    ASSERT_GE(commands.size(), 2u) << "the container examples were not found";

    toolhome::ToolHome home;
    home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
    const std::string nolt = testsupport::builtBinary("NOLT");
    for (int round = 1; round <= 2; ++round) {
        for (const auto& command : commands) {
            testsupport::ProcessOptions options;
            options.argv0 = "bash";
            options.env["HOME"] = home.home();
            options.env["PATH"] = nolt.substr(0, nolt.rfind('/')) + ":/usr/bin:/bin";
            auto run = testsupport::runProcess("bash", {"-c", command}, options);
            EXPECT_EQ(run.status, 0) << "round " << round << ": " << command << "\n" << run.out << run.err;
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(home.containers() + "/com.zarvo.Scrivlo/Data"));
}

}  // namespace
