/*
 * Holds the rules that judge a verifier's stored value under its stored key, giving no record or
 * one. The paired and versioned rules also read another verifier's current value through an
 * unowned pointer, so that value must be set before they run. Partner pointers are looked up at
 * registration and carried along by copyWithZone. The versioned rule relies on this: it copies its
 * base verifier, gives the copy its own key and value, and lets the copy's rule decide.
 */
#include "ValueVerifiers.h"

#include <string_view>

#include "Foundation/Format.h"

namespace nolt {

namespace {

constexpr std::string_view kReadWriteSuffix = ".read-write";
constexpr std::string_view kReadOnlySuffix = ".read-only";

// The ".read-only" key that pairs with a ".read-write" key (only a final ".read-write" counts).
std::optional<std::string> readOnlyKeyForKey(const std::string& key) {
    // "docs.read-write" gives "docs.read-only", while "docs.read-only" itself gives nothing and so
    // never looks for a partner.
    if (!key.ends_with(kReadWriteSuffix)) return std::nullopt;
    return key.substr(0, key.size() - kReadWriteSuffix.size()) + std::string(kReadOnlySuffix);
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decides by the first character left after the skips and ignores the rest. " -012" stops at 1 and
// is YES, "0.5" stops at the point and is NO, and "000" runs out and is NO.
bool stringReadsAsYes(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// An error that names the offending element in "elements" as well as in its summary.
EntitlementDiagnostic withElement(EntitlementDiagnostic diagnostic, const veyla::Value& element) {
    diagnostic.emplace(kEntitlementDiagnosticElementsKey, veyla::Value(veyla::Array{element}));
    return diagnostic;
}

}  // namespace

bool valueReadsAsYes(const std::optional<veyla::Value>& value) {
    if (!value) return false;
    switch (value->kind()) {
    case veyla::ValueKind::kBoolean: return value->boolean();
    case veyla::ValueKind::kInteger:
    case veyla::ValueKind::kReal: return value->numericValue() != 0;
    case veyla::ValueKind::kString: return stringReadsAsYes(value->string());
    default: return false;
    }
}

// Boolean.

std::vector<EntitlementDiagnostic> EntitlementValueVerifierTypeBoolean::diagnosticsForValue() const {
    if (value() && value()->isNumber()) {
        long double number = value()->numericValue();
        // Narrower than valueReadsAsYes: 1.0 passes, but 2 and 0.5 fall through to the error, as
        // an absent value does.
        if (number == 0 || number == 1) return {};
    }
    return single(makeDiagnostic(veyla::format("%@ needs to be a boolean (YES or NO), not: %@", key(), value())));
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierTypeBoolean::makeInstance() const {
    return std::make_shared<EntitlementValueVerifierTypeBoolean>();
}

// Pair of booleans.

EntitlementValueVerifier* EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth::initVerifierForKey(const std::string& key) {
    auto* registered = EntitlementValueVerifier::initVerifierForKey(key);
    if (!registered) return nullptr;
    if (auto partnerKey = readOnlyKeyForKey(key)) {
        // The lookup happens once, so the ".read-only" key must already be registered. If it is
        // not, or its verifier is of another class, the partner stays null and only the boolean
        // rule applies.
        setReadPartner(dynamic_cast<const EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth*>(registeredVerifier(*partnerKey)));
    }
    return registered;
}

std::vector<EntitlementDiagnostic> EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth::diagnosticsForValue() const {
    // Comes before the boolean rule and replaces it: when both keys hold 2, the result is this
    // warning, not the complaint about the kind.
    if (readPartner_ && valueReadsAsYes(readPartner_->value()) && valueReadsAsYes(value())) {
        const auto& partnerKey = readPartner_->key();
        return single(makeWarning(veyla::format("No need to set %@ to YES when %@ is set to YES", partnerKey, key()), partnerKey));
    }
    return EntitlementValueVerifierTypeBoolean::diagnosticsForValue();
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth::copyWithZone(void* zone) const {
    auto copy = EntitlementValueVerifier::copyWithZone(zone);
    // The root's copy does not know this field, and a copy is not registered, so without this line
    // a versioned ".read-write" key judged through a copy would lose the pair warning.
    if (auto* pair = dynamic_cast<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth*>(copy.get())) pair->setReadPartner(readPartner_);
    return copy;
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth::makeInstance() const {
    return std::make_shared<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>();
}

// Unsupported key.

std::vector<EntitlementDiagnostic> EntitlementValueVerifierUnknownKey::diagnosticsForValue() const {
    return single(makeDiagnostic(veyla::format("Unsupported entitlement: %@", key())));
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierUnknownKey::makeInstance() const {
    return std::make_shared<EntitlementValueVerifierUnknownKey>();
}

// String or strings.

std::vector<EntitlementDiagnostic> EntitlementValueVerifierTypeStringOrStrings::diagnosticsForValue() const {
    const auto& own = value();
    if (own && own->isString()) return {};
    if (!own || !own->isArray()) return single(makeDiagnostic(veyla::format("%@ needs to be set to a string, or an array of strings", key())));
    // Stops at the first element that is not a string, so ["a", 3, 4] names only 3. An empty array
    // passes.
    for (const auto& element : own->array()) {
        if (element.isString()) continue;
        return single(withElement(makeDiagnostic(veyla::format("%@ needs to be set to a string, or an array of strings (element %@ isn't a string)", key(), element)), element));
    }
    return {};
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierTypeStringOrStrings::makeInstance() const {
    return std::make_shared<EntitlementValueVerifierTypeStringOrStrings>();
}

// Dictionary of arrays of strings.

std::vector<EntitlementDiagnostic> EntitlementValueVerifierTypeDictionaryOfArraysOfStrings::diagnosticsForValue() const {
    const auto& own = value();
    if (!own || !own->isDictionary()) return single(makeDiagnostic(veyla::format("%@ needs to be set to a dictionary of arrays of strings", key())));
    // Values are visited in ascending key order, which decides the problem reported when there are several.
    for (const auto& [name, item] : own->dictionary()) {
        if (!item.isArray()) {
            return single(withElement(makeDiagnostic(veyla::format("%@ needs to be set to a dictionary of arrays of strings (element %@ isn't an array)", key(), item)), item));
        }
        // With {"a": ["x", 3], "b": 5} the record names 3 and the 5 is not reached. An empty
        // dictionary or inner array passes.
        for (const auto& element : item.array()) {
            if (element.isString()) continue;
            return single(withElement(makeDiagnostic(veyla::format("%@ needs to be set to a dictionary of arrays of strings (element %@ isn't a string)", key(), element)), element));
        }
    }
    return {};
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierTypeDictionaryOfArraysOfStrings::makeInstance() const {
    return std::make_shared<EntitlementValueVerifierTypeDictionaryOfArraysOfStrings>();
}

// Path lists.

ValueSet EntitlementValueVerifierFSPaths::valueAsStringSet() const {
    ValueSet set;
    const auto& own = value();
    if (!own) return set;
    if (const auto* elements = own->ifArray()) {
        for (const auto& element : *elements) set.insert(element);
    } else {
        // A lone string becomes a set of one, so "/a/" and ["/a/"] compare alike.
        set.insert(*own);
    }
    return set;
}

EntitlementValueVerifier* EntitlementValueVerifierFSPaths::initVerifierForKey(const std::string& key) {
    auto* registered = EntitlementValueVerifier::initVerifierForKey(key);
    if (!registered) return nullptr;
    // As with the boolean pair, the partner must be registered first and be a path verifier, or
    // the overlap test is skipped.
    if (auto partnerKey = readOnlyKeyForKey(key)) setReadPartner(dynamic_cast<const EntitlementValueVerifierFSPaths*>(registeredVerifier(*partnerKey)));
    return registered;
}

std::vector<EntitlementDiagnostic> EntitlementValueVerifierFSPaths::diagnosticsForValue() const {
    auto kindProblem = EntitlementValueVerifierTypeStringOrStrings::diagnosticsForValue();
    // A value of the wrong kind ends the check here, so every own member examined below is a
    // string.
    if (!kindProblem.empty() || !readPartner_) return kindProblem;

    // The partner's value is not judged here: members of another kind simply match no path.
    ValueSet partnerPaths = readPartner_->valueAsStringSet();
    veyla::Array overlapping;
    std::string joined;
    ValueSet ownPaths = valueAsStringSet();
    // Going through the set rather than the array lists a repeated path once: own ["/b/", "/a/",
    // "/b/"] against partner "/b/" leaves just "/b/". The text must match exactly, so "/b" would
    // not match "/b/".
    for (const auto& path : ownPaths.members()) {
        if (!partnerPaths.contains(path)) continue;
        // Must precede the push: the list is still empty at the first match, which therefore gets
        // no separator.
        if (!overlapping.empty()) joined += ", ";
        joined += path.description();
        overlapping.push_back(path);
    }
    if (overlapping.empty()) return {};

    const auto& partnerKey = readPartner_->key();
    auto warning = makeWarning(
        veyla::format("%@ contains paths that are also specified in %@, they should be removed from %@.   The paths that should be removed are: %@",
                      partnerKey, key(), partnerKey, joined),
        partnerKey);
    // The paths go in as one inner array, giving [["/b/"]], which keeps "elements" at a single
    // entry. The list is moved from here, so nothing may read it afterwards.
    warning.emplace(kEntitlementDiagnosticElementsKey, veyla::Value(veyla::Array{veyla::Value(std::move(overlapping))}));
    return single(std::move(warning));
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierFSPaths::copyWithZone(void* zone) const {
    auto copy = EntitlementValueVerifier::copyWithZone(zone);
    if (auto* paths = dynamic_cast<EntitlementValueVerifierFSPaths*>(copy.get())) paths->setReadPartner(readPartner_);
    return copy;
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierFSPaths::makeInstance() const {
    return std::make_shared<EntitlementValueVerifierFSPaths>();
}

// Versioned key.

std::vector<EntitlementDiagnostic> EntitlementValueVerifierBeforeKey::diagnosticsForValue() const {
    if (!base_) return {};
    const auto& baseKey = base_->key();
    // Two absent values do not count as a repeat; they go on to the base key's rule, which decides
    // what absence means.
    if (base_->value() && value() && *base_->value() == *value()) {
        return single(makeWarning(veyla::format("'%@' and '%@' are both set to the same value, you only need to set %@", key(), baseKey, baseKey), baseKey));
    }
    // Judged by the base key's rule under this key's name; the copy lives only for this call.
    auto judge = base_->copyWithZone(nullptr);
    // The copy starts with the base key's value and name, so both must be replaced. With a
    // ".read-write" base it keeps its partner, so the versioned value is compared with that of the
    // unversioned ".read-only" key.
    judge->setValue(value());
    judge->setKey(key());
    return judge->diagnosticsForValue();
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierBeforeKey::copyWithZone(void* zone) const {
    auto copy = EntitlementValueVerifier::copyWithZone(zone);
    // A copy without its base would return no records at all.
    if (auto* versioned = dynamic_cast<EntitlementValueVerifierBeforeKey*>(copy.get())) versioned->setBase(base_);
    return copy;
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifierBeforeKey::makeInstance() const {
    return std::make_shared<EntitlementValueVerifierBeforeKey>();
}

}  // namespace nolt
