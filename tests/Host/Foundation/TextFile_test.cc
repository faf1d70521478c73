// The words and lines of system text files, taken without streams: they must be what a stream's
// >> and std::getline give, on the texts where hand-written splitting goes wrong.
#include "Foundation/TextFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

std::vector<std::string> strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

TEST(TextFile, WordsAndLinesAreWhatStreamsGive) {
    const std::string texts[] = {"", "\n", "\n\n", "one", "one\n", "one\ntwo", " lead  and\ttabs \n\n\r\nlast\r", "\v\f x \v",
                                 "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n2: -> FLOCK ADVISORY WRITE 9 08:01:5678 0 EOF\n"};
    for (const auto& text : texts) {
        std::istringstream words(text);
        std::vector<std::string> expectedWords;
        for (std::string word; words >> word;) expectedWords.push_back(word);
        EXPECT_EQ(strings(veyla::textWords(text)), expectedWords) << "words of \"" << text << "\"";
        std::istringstream lines(text);
        std::vector<std::string> expectedLines;
        for (std::string line; std::getline(lines, line);) expectedLines.push_back(line);
        EXPECT_EQ(strings(veyla::textLines(text)), expectedLines) << "lines of \"" << text << "\"";
    }
}

TEST(TextFile, ReadsUpToTheLimitAndTellsAMissingFile) {
    testsupport::TempDir dir;
    std::string path = dir / "text";
    testsupport::writeFile(path, std::string(10000, 'x') + "end");
    EXPECT_EQ(veyla::readTextFile(path).value(), std::string(10000, 'x') + "end");
    EXPECT_EQ(veyla::readTextFile(path, 5000).value(), std::string(5000, 'x'));
    EXPECT_FALSE(veyla::readTextFile(dir / "missing"));
    // A file of /proc reports no size: it is read to its end all the same.
    auto status = veyla::readTextFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

}  // namespace
