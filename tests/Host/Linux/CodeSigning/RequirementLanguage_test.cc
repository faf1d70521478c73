// The code-requirement language: parsing, canonical text, equality, evaluation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/CodeSigning/RequirementLanguage.h"

namespace veyla::codesigning {
namespace {

// Texts go through parseRequirement(), and the trees that result go on to requirementText() for
// printing or to evaluateRequirement() with a set of facts. The property that ties these together
// is the round trip: a printed tree must parse back to an equal tree. Tables fix the canonical
// texts, the error messages with their offsets, and the outcomes for given facts. The last two
// tests generate their texts, from loose pieces and from the grammar, with fixed seeds so that a
// failing text turns up again on the next run.
struct CanonicalCase {
    const char* text;
    const char* canonical;
};

TEST(RequirementLanguage, ValidTextsPrintInCanonicalFormAndRoundTrip) {
    // Canonical form quotes strings and keys, writes hex digits in lower case and settles the
    // spacing. Quotes and backslashes within a string must be escaped again on output, or the
    // printed text would not parse.
    const CanonicalCase cases[] = {
        {"always", "always"},
        {"never", "never"},
        {"identifier com.zarvo.Scrivlo", "identifier \"com.zarvo.Scrivlo\""},
        {"  identifier\t\"com.zarvo.Scrivlo\"\n", "identifier \"com.zarvo.Scrivlo\""},
        {"team ZARVOTEAM1", "team \"ZARVOTEAM1\""},
        {"cdhash H\"ABCDEF0123\"", "cdhash H\"abcdef0123\""},
        {"info[BundleVersion]=\"1.0\"", "info[\"BundleVersion\"] = \"1.0\""},
        {"entitlement [ \"com.zarvo.security.veyla\" ] exists", "entitlement[\"com.zarvo.security.veyla\"] exists"},
        {"entitlement[com.zarvo.security.veyla] = true", "entitlement[\"com.zarvo.security.veyla\"] = \"true\""},
        {"identifier \"a \\\"quoted\\\" \\\\ name\"", "identifier \"a \\\"quoted\\\" \\\\ name\""},
        {"identifier \"\"", "identifier \"\""},
        // "and" binds tighter than "or"; parentheses stay only where they change the grouping.
        {"identifier a or identifier b and team t", "identifier \"a\" or identifier \"b\" and team \"t\""},
        {"(identifier a or identifier b) and team t", "(identifier \"a\" or identifier \"b\") and team \"t\""},
        {"identifier a and (identifier b or team t)", "identifier \"a\" and (identifier \"b\" or team \"t\")"},
        {"(identifier a and identifier b) or team t", "identifier \"a\" and identifier \"b\" or team \"t\""},
        {"((((always))))", "always"},
        // Chains are flattened whatever their parentheses.
        {"always and (never and always)", "always and never and always"},
        {"(always or never) or (never or always)", "always or never or never or always"},
        {"!always", "!always"},
        {"! ! never", "!!never"},
        {"!(always and never)", "!(always and never)"},
        {"!(!(always))", "!!always"},
        {"!always and never", "!always and never"},
        {"!(always or never) or never", "!(always or never) or never"},
        // A bare word in a string position is a string even when it spells a keyword.
        {"identifier and and team or", "identifier \"and\" and team \"or\""},
    };
    for (const auto& c : cases) {
        auto parsed = parseRequirement(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().description();
        std::string canonical = requirementText(*parsed);
        EXPECT_EQ(canonical, c.canonical) << c.text;
        auto reparsed = parseRequirement(canonical);
        ASSERT_TRUE(reparsed) << canonical << ": " << reparsed.error().description();
        // Comparing texts alone would miss a wrongly dropped pair of parentheses, since two
        // different trees could then print alike.
        EXPECT_EQ(*reparsed, *parsed) << c.text;
        // Printing the reparsed tree must change nothing more, so canonical text is its own
        // canonical form.
        EXPECT_EQ(requirementText(*reparsed), canonical);
    }
}

// The whole message is compared, offset included. Offsets count from 0 in the text as given,
// blanks included, so three spaces alone fail at offset 3.
struct InvalidCase {
    const char* text;
    const char* message;
};

TEST(RequirementLanguage, InvalidTextsNameTheFaultAndItsOffset) {
    // A missing operand is reported where the text ends: "always and" has 10 characters, so the
    // offset is 10. An unexpected word is reported where it starts, as b at 13 in "identifier a
    // b". A bad escape is reported at its backslash and not at the string's start: the quote is at
    // 11, a at 12, the backslash at 13.
    const InvalidCase cases[] = {
        {"", "expected a requirement at offset 0"},
        {"   ", "expected a requirement at offset 3"},
        {"(identifier \"a\" and team t", "expected \")\" at offset 26"},
        {"identifier", "expected a string after \"identifier\" at offset 10"},
        {"team (", "expected a string after \"team\" at offset 5"},
        {"identifier \"abc", "unterminated string at offset 11"},
        {"identifier \"a\\nb\"", "invalid escape \"\\n\" in string at offset 13"},
        {"identifier a b", "expected \"and\", \"or\" or end of text at offset 13"},
        {"always and", "expected a requirement at offset 10"},
        {"or always", "expected a requirement at offset 0"},
        {"identifer a", "unknown term \"identifer\" at offset 0"},
        {"AND", "unknown term \"AND\" at offset 0"},
        {"always AND never", "expected \"and\", \"or\" or end of text at offset 7"},
        {"cdhash abc", "expected H\"hex\" after \"cdhash\" at offset 7"},
        {"cdhash H\"abc\"", "odd number of hex digits at offset 7"},
        {"cdhash H\"\"", "empty hex string at offset 7"},
        {"cdhash H\"zz\"", "invalid hex digit \"z\" at offset 9"},
        {"info BundleVersion = 1", "expected \"[\" at offset 5"},
        {"info[BundleVersion = 1", "expected \"]\" at offset 19"},
        {"info[BundleVersion] 1", "expected \"=\" at offset 20"},
        {"info[BundleVersion] exists", "expected \"=\" at offset 20"},
        {"entitlement[x]", "expected \"exists\" or \"=\" at offset 14"},
        {"entitlement[x] =", "expected a string after \"=\" at offset 16"},
        {"always # comment", "unexpected character \"#\" at offset 7"},
        {"always\x01", "unexpected character \"\\x01\" at offset 6"},
        {"()", "expected a requirement at offset 1"},
        {"always)", "expected \"and\", \"or\" or end of text at offset 6"},
    };
    for (const auto& c : cases) {
        auto parsed = parseRequirement(c.text);
        // The streamed part runs only when the assertion fails, which is exactly when there is a
        // tree to print.
        ASSERT_FALSE(parsed) << c.text << " parsed as " << requirementText(*parsed);
        EXPECT_EQ(parsed.error().domain, QuOSStatusErrorDomain);
        EXPECT_EQ(parsed.error().code, kRequirementSyntaxStatus);
        EXPECT_EQ(parsed.error().description(), c.message) << c.text;
    }
}

TEST(RequirementLanguage, NestingIsBoundedInsteadOfOverflowingTheStack) {
    // Repeats open, writes "always", then repeats close, so a depth of 2 with "!(" and ")" gives
    // "!(!(always))". An empty close suits "!", which needs no partner.
    auto nested = [](std::size_t depth, const char* open, const char* close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "always";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // The bound itself is still accepted, and the next line shows the same for "!" alone, so both
    // limits are inclusive.
    EXPECT_TRUE(parseRequirement(nested(kMaxRequirementNesting, "(", ")")));
    EXPECT_TRUE(parseRequirement(nested(kMaxRequirementNesting, "!", "")));
    auto tooDeep = parseRequirement(nested(kMaxRequirementNesting + 1, "(", ")"));
    ASSERT_FALSE(tooDeep);
    // One level too many means 257 parentheses. The first 256 fill offsets 0 to 255, so the one
    // that breaks the bound is at 256. The text has the number written out, so it must change
    // along with kMaxRequirementNesting.
    EXPECT_EQ(tooDeep.error().description(), "nesting deeper than 256 levels at offset 256");
    // Far beyond the bound, still an answer and no crash.
    auto huge = parseRequirement(nested(1'000'000, "!(", ")"));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().code, kRequirementSyntaxStatus);
    // No closing parenthesis follows, so the parser has to give up on the way in and cannot rely
    // on matching pairs.
    auto unclosed = parseRequirement(std::string(1'000'000, '('));
    EXPECT_FALSE(unclosed);
}

TEST(RequirementLanguage, LongChainsAreHandledWithoutDeepRecursion) {
    std::string text = "identifier a";
    // Even steps add " or always" and odd ones " and team t", giving "identifier a or always and
    // team t or always and team t" and so on. As "and" binds tighter, the top is one "or" with
    // 100,001 operands, which would exhaust the stack if handled by one call for each link.
    for (int i = 0; i < 200'000; ++i) text += i % 2 ? " and team t" : " or always";
    auto parsed = parseRequirement(text);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->kind, RequirementExpr::Kind::kOr);
    EXPECT_EQ(requirementText(*parseRequirement(requirementText(*parsed))), requirementText(*parsed));
    CodeFacts facts;
    // With empty facts "identifier a" fails, and so does each "always and team t" for want of a
    // team, so the evaluator has to go through the whole chain before it can answer false.
    EXPECT_FALSE(evaluateRequirement(*parsed, facts));
    facts.team = "t";
    EXPECT_TRUE(evaluateRequirement(*parsed, facts));
}

TEST(RequirementLanguage, EqualityIsEqualityOfTrees) {
    // A text that does not parse is recorded as a failure and replaced by a default tree, so the
    // comparisons can go on.
    auto tree = [](const char* text) {
        auto parsed = parseRequirement(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : RequirementExpr{};
    };
    EXPECT_EQ(tree("identifier a and team b"), tree("(identifier \"a\") and (team b)"));
    EXPECT_EQ(tree("cdhash H\"AB\""), tree("cdhash H\"ab\""));
    EXPECT_EQ(tree("always and (never and always)"), tree("(always and never) and always"));
    // The order of operands, the case of letters and the kind of term all count, as this line and
    // the next two show.
    EXPECT_NE(tree("identifier a and team b"), tree("team b and identifier a"));
    EXPECT_NE(tree("identifier a"), tree("identifier A"));
    EXPECT_NE(tree("identifier a"), tree("team a"));
    // The right side groups as "always or (never and always)": the same terms in the same order,
    // but another tree.
    EXPECT_NE(tree("(always or never) and always"), tree("always or never and always"));
    // The first asks whether the key is there, the second whether its value is the empty string,
    // so they must stay distinct.
    EXPECT_NE(tree("entitlement[x] exists"), tree("entitlement[x] = \"\""));
}

TEST(RequirementLanguage, EvaluatesAgainstTheFactsOfTheCode) {
    CodeFacts facts;
    facts.identifier = "com.zarvo.Scrivlo";
    facts.team = "ZARVOTEAM1";
    // The hash in the facts is in lower case, and the parser lowers the digits of a cdhash term,
    // so H"AB01" matches it.
    facts.codeHash = "ab01";
    // Values of several types show how they compare with the language's strings. The number 42
    // matches 42, the boolean true matches "true" but not "YES", and the array does not match x
    // even though it holds that string.
    facts.info = Dictionary{{"BundleVersion", Value("1.2")}, {"Build", Value(42)}, {"Tags", Value(Array{Value("x")})}};
    facts.entitlements = Dictionary{{"com.zarvo.security.veyla", Value(true)},
                                    {"com.zarvo.security.print", Value(false)},
                                    {"ratio", Value(0.5)},
                                    {"name", Value("scrivlo")}};
    // Two rows guard easily confused cases: a missing key does not equal the empty string, and an
    // entitlement whose value is false still exists, because "exists" asks only for the key.
    struct Case {
        const char* text;
        bool satisfied;
    } cases[] = {
        {"identifier com.zarvo.Scrivlo", true},
        {"identifier com.zarvo.scrivlo", false},
        {"team ZARVOTEAM1", true},
        {"cdhash H\"AB01\"", true},
        {"cdhash H\"ab02\"", false},
        {"info[BundleVersion] = \"1.2\"", true},
        {"info[Build] = 42", true},
        {"info[Tags] = x", false},
        {"info[Missing] = \"\"", false},
        {"entitlement[com.zarvo.security.veyla] = true", true},
        {"entitlement[com.zarvo.security.veyla] = YES", false},
        {"entitlement[com.zarvo.security.print] = false", true},
        {"entitlement[com.zarvo.security.print] exists", true},
        {"entitlement[com.zarvo.security.camera] exists", false},
        {"entitlement[ratio] = 0.5", true},
        {"entitlement[name] = scrivlo", true},
        {"identifier com.zarvo.Scrivlo and team other", false},
        {"identifier other or team ZARVOTEAM1", true},
        {"!team ZARVOTEAM1", false},
        {"never or !never", true},
    };
    for (const auto& c : cases) {
        auto parsed = parseRequirement(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(evaluateRequirement(*parsed, facts), c.satisfied) << c.text;
    }
    // Ad-hoc code has no team: a team term never holds for it.
    CodeFacts adHoc = facts;
    // An absent team differs from an empty one, so even a term that asks for the empty string
    // fails.
    adHoc.team.reset();
    EXPECT_FALSE(evaluateRequirement(*parseRequirement("team \"\""), adHoc));
}

}  // namespace
}  // namespace veyla::codesigning

namespace veyla::codesigning {
namespace {

// Texts stitched from the language's pieces at random (fixed seed): every one gets an answer, and
// whatever parses prints a canonical text that parses back to the same tree.
TEST(RequirementLanguage, RandomTextsGetAnAnswerAndCanonicalTextsRoundTrip) {
    // Some pieces are broken on purpose, such as a lone quote or an H with an opening quote only,
    // so that faults within a token are reached as well as faults in the grammar.
    const char* pieces[] = {"identifier", "team", "cdhash", "info", "entitlement", "exists", "always", "never",
                            "and", "or", "!", "(", ")", "[", "]", "=", "\"a b\"", "\"\\\"\"", "\"\\\\\"", "H\"0f\"",
                            "word", "x.y-z_1", " ", "\"", "\\", "#", "H", "H\"", "\t"};
    std::uint32_t state = 12345;
    auto random = [&state](std::uint32_t bound) {
        // Unsigned arithmetic wraps around by definition, so the sequence is fixed by the seed.
        // The lowest bits of such a generator repeat quickly, so the shift drops eight of them
        // before the remainder is taken. The result lies between 0 and bound - 1, and bound must
        // not be 0.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    int parsedCount = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        std::uint32_t length = 1 + random(12);
        for (std::uint32_t i = 0; i < length; ++i) {
            text += pieces[random(std::size(pieces))];
            // About one piece in three gets no space after it, so neighbours can merge: "team" and
            // "word" become the single word "teamword".
            if (random(3) != 0) text += ' ';
        }
        auto parsed = parseRequirement(text);
        if (!parsed) {
            EXPECT_EQ(parsed.error().code, kRequirementSyntaxStatus) << text;
            EXPECT_NE(parsed.error().description().find(" at offset "), std::string::npos) << text;
            continue;
        }
        ++parsedCount;
        std::string canonical = requirementText(*parsed);
        auto again = parseRequirement(canonical);
        ASSERT_TRUE(again) << text << " -> " << canonical;
        EXPECT_EQ(*again, *parsed) << text << " -> " << canonical;
    }
    // If the parser refused every text, the loop would pass without a single round trip; this
    // catches that.
    EXPECT_GT(parsedCount, 0);
}

// Texts written from the grammar at random, with random spacing, quoting and redundant
// parentheses: each parses, and its canonical text parses back to the same tree.
TEST(RequirementLanguage, RandomGrammaticalTextsParseAndRoundTrip) {
    std::uint32_t state = 777;
    auto random = [&state](std::uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    // The result may be empty, so it is used alone only beside brackets, signs or the ends of the
    // text. Where two words meet, as after "team ", a fixed blank comes first so that they cannot
    // merge.
    auto space = [&] { return std::string(random(3) == 0 ? "" : random(2) ? " " : " \t\n "); };
    auto string = [&]() -> std::string {
        // The keywords in this list are intended, since a bare keyword in a string position is
        // read as a string. The quoted list holds texts that need their quotes or escapes.
        const char* bare[] = {"a", "com.zarvo.Scrivlo", "x-y_z.0", "and", "or", "exists"};
        const char* quoted[] = {"\"\"", "\"with space\"", "\"q\\\"uote\"", "\"back\\\\slash\"", "\"(x)\""};
        return random(2) ? bare[random(std::size(bare))] : quoted[random(std::size(quoted))];
    };
    // The lambda calls itself by name, which needs a declared type, hence std::function in place
    // of auto.
    std::function<std::string(int)> expression = [&](int depth) -> std::string {
        // Choices 0 to 6 are single terms and 7 to 10 recurse. Beyond depth 6 only single terms
        // are drawn, so the recursion ends at depth 7, far below the parser's nesting bound.
        std::uint32_t choice = depth > 6 ? random(7) : random(11);
        switch (choice) {
        case 0: return "always";
        case 1: return "never";
        case 2: return "identifier " + string();
        case 3: return "team " + space() + string();
        case 4: return "cdhash H\"" + std::string(random(2) ? "AB12" : "00ff") + "\"";
        case 5: return "info" + space() + "[" + string() + "]" + space() + "=" + space() + string();
        case 6: return "entitlement[" + string() + "]" + (random(2) ? " exists" : " = " + string());
        case 7: return "!" + space() + expression(depth + 1);
        case 8: return "(" + space() + expression(depth + 1) + space() + ")";
        // No parentheses are added here, so a "!" in front takes in only the first operand: "!"
        // before "always and never" negates just "always". The test predicts no particular tree,
        // only that the text parses and survives the round trip.
        case 9: return expression(depth + 1) + " and " + expression(depth + 1);
        default: return "(" + expression(depth + 1) + " or " + expression(depth + 1) + ")";
        }
    };
    for (int round = 0; round < 5000; ++round) {
        std::string text = space() + expression(0) + space();
        auto parsed = parseRequirement(text);
        // These texts follow the grammar, so a refusal is a failure here, unlike in the test with
        // loose pieces.
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().description();
        std::string canonical = requirementText(*parsed);
        auto again = parseRequirement(canonical);
        ASSERT_TRUE(again) << text << " -> " << canonical;
        EXPECT_EQ(*again, *parsed) << text << " -> " << canonical;
        EXPECT_EQ(requirementText(*again), canonical);
    }
}

}  // namespace
}  // namespace veyla::codesigning
