// Hostile input through the real nolt: words that are not text, that look like formats or that are
// very long; paths with blanks and quotes; property lists and requirements far beyond any real one.
// Each must end in its documented status with a message that shows the input as given, never in a
// crash, a hang, or a changed container.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ToolHome.h"

namespace {

namespace fs = std::filesystem;
using toolhome::ToolHome;

// Words that break naive handling: not UTF-8, line breaks, placeholders of every kind, terminal
// escapes, and one of 100,000 bytes (a single argument may hold at most 128 KiB on Linux).
std::vector<std::string> hostileWords() {
    return {
        "bad\xff\xfe utf-8 \xc3(",
        "two\nlines\r\n",
        "%@%s%n%d%x%%%*.*s%99999999d",
        "\x1b[31mred\x1b[0m\t\x01",
        std::string(100000, 'w') + "%n",
    };
}

// The start of a text, for failure messages about words of 100,000 bytes.
std::string head(const std::string& text) { return text.size() > 120 ? text.substr(0, 120) + "..." : text; }

class HostileInputEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
        container = home.containers() + "/com.zarvo.Scrivlo";
        ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    }
    std::string metadata() { return testsupport::readFile(container + "/Container.plist"); }

    ToolHome home;
    std::string app, container;
};

TEST_F(HostileInputEndToEnd, WordsArePrintedAsGivenAndNeverReadAsFormats) {
    const std::string before = metadata();
    for (const auto& word : hostileWords()) {
        struct Case {
            std::vector<std::string> args;
            std::string err;
            int status;
        };
        const Case cases[] = {
            {{word}, "nolt: unknown command \"" + word + "\"\n" + toolhome::usageText(), 64},
            {{"container", word}, "nolt: unknown container sub-command \"" + word + "\"\n" + toolhome::usageText(), 64},
            {{"container", "path", word}, "nolt: unable to resolve path for application \"" + word + "\"\n", 65},
            {{"container", "acl", "list", "--bundle", word}, "nolt: unable to resolve application path for bundle \"" + word + "\"\n", 65},
            {{"sandbox", "check", "--file", "/nonexistent/" + word},
             "nolt: unable to load code identity for /nonexistent/" + word + ": " +
                 (word.size() > 255 ? "File name too long" : "No such file or directory") + "\n",
             69},
        };
        for (const auto& c : cases) {
            auto r = home.nolt(c.args);
            EXPECT_EQ(r.status, c.status) << head(word);
            EXPECT_EQ(r.out, "") << head(word);
            EXPECT_TRUE(r.err == c.err) << head(word) << "\n gave " << head(r.err);
        }
        // As a requirement to add, the word is refused as text that does not parse; the ACL stays.
        auto added = home.nolt({"container", "acl", "add", "Scrivlo", word});
        EXPECT_EQ(added.status, 65) << head(word);
        EXPECT_EQ(added.out, "") << head(word);
        EXPECT_TRUE(added.err.starts_with("nolt: ")) << head(added.err);
        EXPECT_EQ(added.err.find("(null)"), std::string::npos) << "a placeholder took an argument: " << head(added.err);
    }
    EXPECT_EQ(metadata(), before);
}

// A word that is a requirement's string may hold anything; it is stored and printed quoted, exactly.
TEST_F(HostileInputEndToEnd, HostileStringsInsideARequirementRoundTripThroughTheContainer) {
    const std::string typed = "identifier \"%@%s%n \\\\\\\" quoted \xc3\xa9 100%\"";
    auto added = home.nolt({"container", "acl", "add", "Scrivlo", typed});
    ASSERT_EQ(added.status, 0) << added.err;
    auto listed = home.nolt({"container", "acl", "list", "Scrivlo"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\n\t" + typed + "\n"), std::string::npos) << listed.out;
}

TEST_F(HostileInputEndToEnd, AnApplicationPathWithBlanksQuotesAndPercentSignsWorks) {
    const std::string folder = home.path("Odd \"quoted\" 'folder' %s %n\\");
    fs::create_directories(folder);
    const std::string odd = home.makeBundle("My App %@", "com.zarvo.Odd", {}, folder);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::string shown = "~/Library/Containers/com.zarvo.Odd";
    const Case cases[] = {
        {{"container", "create", "--file", odd}, "created container " + shown + " for " + odd + " (version 3)\n", 0},
        {{"container", "path", "--file", odd}, shown + "\n", 0},
        {{"sandbox", "check", "--file", odd}, "", -2},
    };
    for (const auto& c : cases) {
        auto r = home.nolt(c.args);
        if (c.status == -2) {
            // Only that it names the path as given, whatever the verdict.
            EXPECT_NE((r.out + r.err).find(odd), std::string::npos) << r.out << r.err;
            EXPECT_GE(r.status, 0);
            continue;
        }
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
}

// The nesting of one array in the next, a million deep, as XML and as a binary property list.
std::string deepXML(std::size_t depth) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    s.reserve(depth * 15 + 100);
    for (std::size_t i = 0; i < depth; ++i) s += "<array>";
    for (std::size_t i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>\n";
}

std::string deepBinary(std::uint32_t depth) {
    // Objects 0..depth-1 are arrays of one reference to the next; the last is empty.
    auto be = [](std::string& s, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string s = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (std::uint32_t i = 0; i <= depth; ++i) {
        offsets.push_back(s.size());
        if (i == depth) {
            s += '\xa0';
        } else {
            s += '\xa1';
            be(s, i + 1, 4);
        }
    }
    std::uint64_t table = s.size();
    for (auto o : offsets) be(s, o, 4);
    s += std::string(6, '\0');
    s += '\x04';  // offset size
    s += '\x04';  // reference size
    be(s, offsets.size(), 8);
    be(s, 0, 8);
    be(s, table, 8);
    return s;
}

TEST_F(HostileInputEndToEnd, AMillionNestedArraysAreRefusedWithoutACrash) {
    const std::string before = metadata();
    const std::pair<const char*, std::string> documents[] = {{"xml", deepXML(1000000)}, {"binary", deepBinary(1000000)}};
    for (const auto& [kind, bytes] : documents) {
        // As entitlements to check: refused as too deep, no report.
        const std::string file = home.path(std::string("deep.") + kind);
        testsupport::writeFile(file, bytes);
        auto checked = home.nolt({"entitlement", "check", "--plist-in", file});
        EXPECT_EQ(checked.signal, 0) << kind;
        EXPECT_EQ(checked.status, 65) << kind << ": " << head(checked.err);
        EXPECT_EQ(checked.err, "nolt: " + file + " nests containers deeper than 512 levels, more than is read\n") << kind;
        EXPECT_EQ(checked.out, "") << kind;

        // As container metadata: refused as malformed, and left as it is.
        testsupport::writeFile(container + "/Container.plist", bytes);
        auto listed = home.nolt({"container", "acl", "list", "Scrivlo"});
        EXPECT_EQ(listed.signal, 0) << kind;
        EXPECT_EQ(listed.status, 71) << kind << ": " << listed.err.substr(0, 300);
        EXPECT_NE(listed.err.find("nested"), std::string::npos) << kind << ": " << listed.err.substr(0, 300);
        EXPECT_EQ(testsupport::readFile(container + "/Container.plist"), bytes) << kind;
    }
    testsupport::writeFile(container + "/Container.plist", before);
}

// Requirement texts of a megabyte, as the ACL stored in a container holds them: one long string, a
// long chain, and nesting far past the limit. The first two are listed whole, the last is refused.
TEST_F(HostileInputEndToEnd, RequirementTextsOfAMegabyteInTheACL) {
    const std::size_t mb = 1 << 20;
    std::string chain = "always";
    while (chain.size() < mb) chain += " and always";
    const std::string longString = "identifier \"" + std::string(mb, 'x') + "\"";
    const std::string deep = std::string(mb / 2, '(') + "always" + std::string(mb / 2, ')');

    auto metadataWith = [&](const std::string& requirement) {
        std::string text = metadata();
        const std::string marker = "<key>RequirementACL</key>";
        auto at = text.find(marker);
        EXPECT_NE(at, std::string::npos);
        auto open = text.find("<array>", at);
        auto close = text.find("</array>", at);
        return text.substr(0, open) + "<array>\n\t\t<string>" + requirement + "</string>\n\t</array>" + text.substr(close + 8);
    };
    const std::string original = metadata();
    for (const auto& requirement : {longString, chain}) {
        testsupport::writeFile(container + "/Container.plist", metadataWith(requirement));
        auto listed = home.nolt({"container", "acl", "list", "Scrivlo"});
        EXPECT_EQ(listed.status, 0) << listed.err.substr(0, 300);
        EXPECT_NE(listed.out.find("\n\t" + requirement.substr(0, 100)), std::string::npos);
        EXPECT_GT(listed.out.size(), mb);
        auto validated = home.nolt({"container", "acl", "validate", "Scrivlo"});
        EXPECT_EQ(validated.signal, 0);
    }
    testsupport::writeFile(container + "/Container.plist", metadataWith(deep));
    auto listed = home.nolt({"container", "acl", "list", "Scrivlo"});
    EXPECT_EQ(listed.signal, 0);
    EXPECT_NE(listed.status, 0);
    EXPECT_LT(listed.err.size(), 4096u) << "the refusal should not echo a megabyte";
    testsupport::writeFile(container + "/Container.plist", original);
}

}  // namespace
