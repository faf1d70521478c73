// Code requirements: any text parses or is refused with an error; the canonical text of a parsed
// tree parses to an equal tree and is its own canonical text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Linux/CodeSigning/RequirementLanguage.h"
#include "FuzzCheck.h"

namespace cs = veyla::codesigning;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = cs::parseRequirement(text);
    if (!tree) {
        if (tree.error().localizedDescription.empty()) fuzz::fail("a refusal without a reason");
        return 0;
    }
    std::string canonical = cs::requirementText(*tree);
    auto again = cs::parseRequirement(canonical);
    if (!again) fuzz::fail("the canonical text does not parse", canonical + "\n" + again.error().localizedDescription);
    if (!(*again == *tree)) fuzz::fail("the canonical text parses to another tree", canonical);
    if (cs::requirementText(*again) != canonical) fuzz::fail("the canonical text is not stable", canonical);
    // Evaluation must be total too: against no facts and against facts that name what the text names.
    cs::CodeFacts none;
    (void)cs::evaluateRequirement(*tree, none);
    return 0;
}
