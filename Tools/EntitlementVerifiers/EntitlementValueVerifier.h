// The root of the verifier hierarchy, the process-wide verifier table of entitlement keys and the
// driver that turns one entitlement set into a list of diagnostic records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Value.h"

namespace nolt {

// One finding of the checker: a dictionary holding "summary" and "primaryEntitlement" always, and
// "secondaryEntitlement", "elements" (an array of exactly one entry) and "warning" (true) where the
// rule that reports says so. A record without "warning" is an error.
using EntitlementDiagnostic = veyla::Dictionary;

inline constexpr const char* kEntitlementDiagnosticSummaryKey = "summary";
inline constexpr const char* kEntitlementDiagnosticPrimaryEntitlementKey = "primaryEntitlement";
inline constexpr const char* kEntitlementDiagnosticSecondaryEntitlementKey = "secondaryEntitlement";
inline constexpr const char* kEntitlementDiagnosticElementsKey = "elements";
inline constexpr const char* kEntitlementDiagnosticWarningKey = "warning";

// Receives the records of a check one at a time, as they are made.
using EntitlementDiagnosticSink = std::function<void(EntitlementDiagnostic&&)>;

// Only keys that begin with this (case included) are checked; every other key is passed over.
inline constexpr std::string_view kVeylaEntitlementKeyPrefix = "com.zarvo.security.";

// A verifier speaks for one entitlement key and judges that key's value. Verifiers are shared
// objects: they are always made with std::make_shared, and the verifier table keeps the ones it
// registers for the rest of the process. Subclasses replace diagnosticsForValue with their rule,
// and some replace initVerifierForKey and copyWithZone to handle fields of their own.
class EntitlementValueVerifier : public std::enable_shared_from_this<EntitlementValueVerifier> {
public:
    EntitlementValueVerifier() = default;
    virtual ~EntitlementValueVerifier() = default;
    EntitlementValueVerifier(const EntitlementValueVerifier&) = delete;
    EntitlementValueVerifier& operator=(const EntitlementValueVerifier&) = delete;

    // The records for the current key and value, zero or one. The root class has no rule: none.
    virtual std::vector<EntitlementDiagnostic> diagnosticsForValue() const;

    // Registers this verifier in the verifier table under key and sets its key; returns this.
    // Returns null and leaves the table unchanged when the table already holds key (the caller's
    // reference is then the only one, and dropping it drops the verifier).
    virtual EntitlementValueVerifier* initVerifierForKey(const std::string& key);

    // A new verifier of this one's own class, not registered, owned by the caller, with this one's
    // key and value (subclasses also share their references to other verifiers). zone is ignored.
    virtual std::shared_ptr<EntitlementValueVerifier> copyWithZone(void* zone) const;

    // The value under check: absent until the driver sets it. The verifier keeps its own copy.
    const std::optional<veyla::Value>& value() const { return value_; }
    void setValue(std::optional<veyla::Value> value) { value_ = std::move(value); }
    const veyla::SharedString& key() const { return key_; }
    void setKey(veyla::SharedString key) { key_ = std::move(key); }

    // The verifier for key, never none; the same object on every call for the same key. Builds the
    // verifier table on its first call (once per process, also under concurrent first calls). A key
    // outside the table gets a versioned-key verifier when it ends in a version suffix whose removal
    // leaves a key the table holds, else an unsupported-key verifier; either is registered.
    static EntitlementValueVerifier& verifierForKey(std::string_view key);

    // The records for an entitlement set (none: no set), in the order of its keys and then of each
    // verifier's records. Keys without the Veyla prefix yield nothing.
    static std::vector<EntitlementDiagnostic> verifyEntitlemnts(const veyla::Dictionary* entitlements);
    // The same for a set the caller gives up: its values move into the verifiers instead of being
    // copied, which spares a large set's copy.
    static std::vector<EntitlementDiagnostic> verifyEntitlemnts(veyla::Dictionary&& entitlements);
    // The same records in the same order, each handed to sink as soon as it is made, so that a
    // large set costs no list of them. A key that neither the table nor a versioned form of a known
    // key covers is judged by one unsupported-key verifier that is not registered, rather than by a
    // registered verifier of its own: no rule consults such a key, and a set of many unknown keys
    // then costs no verifier for each.
    static void verifyEntitlemnts(veyla::Dictionary&& entitlements, const EntitlementDiagnosticSink& sink);

    // The keys the table is initialised with, in registration order.
    static std::vector<std::string> knownEntitlementKeys();

protected:
    // Plain construction of a verifier of the receiver's own class (not registered). Every class
    // replaces it, so that copyWithZone keeps the class of the receiver.
    virtual std::shared_ptr<EntitlementValueVerifier> makeInstance() const;

    // The verifier the table holds under key, or null. Does not build the table or register.
    static EntitlementValueVerifier* registeredVerifier(std::string_view key);

    // A record with "summary" and "primaryEntitlement" (this verifier's key).
    EntitlementDiagnostic makeDiagnostic(std::string summary) const;
    // As makeDiagnostic, marked as a warning that names secondaryKey.
    EntitlementDiagnostic makeWarning(std::string summary, const veyla::SharedString& secondaryKey) const;
    // A list of the one record (moved in, where a braced list would copy it).
    static std::vector<EntitlementDiagnostic> single(EntitlementDiagnostic diagnostic);

private:
    std::optional<veyla::Value> value_;
    veyla::SharedString key_;
};

}  // namespace nolt
