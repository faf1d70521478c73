// The verifier classes and their rules. Each rule yields no record or exactly one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EntitlementValueVerifier.h"
#include "ValueSet.h"

namespace nolt {

// How a value reads as YES or NO: a boolean as itself, a number as not zero, a string as YES when,
// after leading white space, an optional sign and any zeros, it goes on with Y, y, T, t or 1-9.
// An absent value and every other kind read as NO.
bool valueReadsAsYes(const std::optional<veyla::Value>& value);

// The value must be a boolean, or a number that is exactly 0 or 1.
class EntitlementValueVerifierTypeBoolean : public EntitlementValueVerifier {
public:
    std::vector<EntitlementDiagnostic> diagnosticsForValue() const override;

protected:
    std::shared_ptr<EntitlementValueVerifier> makeInstance() const override;
};

// A boolean key of a ".read-only"/".read-write" pair: the ".read-write" verifier warns when both
// keys read as YES, and otherwise applies the boolean rule.
class EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth : public EntitlementValueVerifierTypeBoolean {
public:
    // As the root's, then a ".read-write" key takes the table's ".read-only" verifier as partner.
    EntitlementValueVerifier* initVerifierForKey(const std::string& key) override;
    std::vector<EntitlementDiagnostic> diagnosticsForValue() const override;
    std::shared_ptr<EntitlementValueVerifier> copyWithZone(void* zone) const override;

    // The ".read-only" key's verifier (not owned); none for a ".read-only" key.
    const EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth* readPartner() const { return readPartner_; }
    void setReadPartner(const EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth* partner) { readPartner_ = partner; }

protected:
    std::shared_ptr<EntitlementValueVerifier> makeInstance() const override;

private:
    const EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth* readPartner_ = nullptr;
};

// A key outside the table: always an error.
class EntitlementValueVerifierUnknownKey : public EntitlementValueVerifier {
public:
    std::vector<EntitlementDiagnostic> diagnosticsForValue() const override;

protected:
    std::shared_ptr<EntitlementValueVerifier> makeInstance() const override;
};

// The value must be a string or an array of strings.
class EntitlementValueVerifierTypeStringOrStrings : public EntitlementValueVerifier {
public:
    std::vector<EntitlementDiagnostic> diagnosticsForValue() const override;

protected:
    std::shared_ptr<EntitlementValueVerifier> makeInstance() const override;
};

// The value must be a dictionary whose values are arrays of strings.
class EntitlementValueVerifierTypeDictionaryOfArraysOfStrings : public EntitlementValueVerifier {
public:
    std::vector<EntitlementDiagnostic> diagnosticsForValue() const override;

protected:
    std::shared_ptr<EntitlementValueVerifier> makeInstance() const override;
};

// A path key: a string or strings, and a ".read-write" key warns about paths that its ".read-only"
// partner also lists.
class EntitlementValueVerifierFSPaths : public EntitlementValueVerifierTypeStringOrStrings {
public:
    // The value as a set: an array's elements (each once), nothing for an absent value, otherwise
    // the value alone. Members in order of first appearance.
    ValueSet valueAsStringSet() const;

    EntitlementValueVerifier* initVerifierForKey(const std::string& key) override;
    std::vector<EntitlementDiagnostic> diagnosticsForValue() const override;
    std::shared_ptr<EntitlementValueVerifier> copyWithZone(void* zone) const override;

    const EntitlementValueVerifierFSPaths* readPartner() const { return readPartner_; }
    void setReadPartner(const EntitlementValueVerifierFSPaths* partner) { readPartner_ = partner; }

protected:
    std::shared_ptr<EntitlementValueVerifier> makeInstance() const override;

private:
    const EntitlementValueVerifierFSPaths* readPartner_ = nullptr;
};

// A versioned key (a known key followed by ":before:10.N"): warns when it repeats its base key's
// value, and otherwise is judged by the base key's rule under its own name.
class EntitlementValueVerifierBeforeKey : public EntitlementValueVerifier {
public:
    std::vector<EntitlementDiagnostic> diagnosticsForValue() const override;
    std::shared_ptr<EntitlementValueVerifier> copyWithZone(void* zone) const override;

    // The base key's verifier (not owned).
    const EntitlementValueVerifier* base() const { return base_; }
    void setBase(const EntitlementValueVerifier* base) { base_ = base; }

protected:
    std::shared_ptr<EntitlementValueVerifier> makeInstance() const override;

private:
    const EntitlementValueVerifier* base_ = nullptr;
};

}  // namespace nolt
