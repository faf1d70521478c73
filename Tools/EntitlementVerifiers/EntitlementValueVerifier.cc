#include "EntitlementValueVerifier.h"

#include <regex.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Foundation/Log.h"
#include "ValueVerifiers.h"

namespace nolt {

namespace {

enum class VerifierKind { kBoolean, kReadOnlyOrReadWrite, kStringOrStrings, kDictionaryOfArraysOfStrings, kPaths };

struct KeyTableRow {
    const char* key;
    VerifierKind kind;
};

// Every ".read-only" key of a pair comes before its ".read-write" key, so that the ".read-write"
// verifier finds its partner registered.
constexpr KeyTableRow kKeyTable[] = {
    {"com.zarvo.security.veyla", VerifierKind::kBoolean},
    {"com.zarvo.security.print", VerifierKind::kBoolean},
    {"com.zarvo.security.files.user-selected.executable", VerifierKind::kBoolean},
    {"com.zarvo.security.files.downloads.read-write", VerifierKind::kBoolean},
    {"com.zarvo.security.files.bookmarks.app-scope", VerifierKind::kBoolean},
    {"com.zarvo.security.files.bookmarks.collection-scope", VerifierKind::kBoolean},
    {"com.zarvo.security.network.client", VerifierKind::kBoolean},
    {"com.zarvo.security.network.server", VerifierKind::kBoolean},
    {"com.zarvo.security.device.camera", VerifierKind::kBoolean},
    {"com.zarvo.security.device.microphone", VerifierKind::kBoolean},
    {"com.zarvo.security.device.usb", VerifierKind::kBoolean},
    {"com.zarvo.security.device.firewire", VerifierKind::kBoolean},
    {"com.zarvo.security.device.bluetooth", VerifierKind::kBoolean},
    {"com.zarvo.security.device.serial", VerifierKind::kBoolean},
    {"com.zarvo.security.personal-information.addressbook", VerifierKind::kBoolean},
    {"com.zarvo.security.personal-information.location", VerifierKind::kBoolean},
    {"com.zarvo.security.personal-information.calendars", VerifierKind::kBoolean},
    {"com.zarvo.security.temporary-exception.audio-unit-host", VerifierKind::kBoolean},
    {"com.zarvo.security.inherit", VerifierKind::kBoolean},
    {"com.zarvo.security.assets.music.read-only", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.assets.music.read-write", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.assets.movies.read-only", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.assets.movies.read-write", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.assets.pictures.read-only", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.assets.pictures.read-write", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.files.user-selected.read-only", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.files.user-selected.read-write", VerifierKind::kReadOnlyOrReadWrite},
    {"com.zarvo.security.application-groups", VerifierKind::kStringOrStrings},
    {"com.zarvo.security.temporary-exception.zarvo-events", VerifierKind::kStringOrStrings},
    {"com.zarvo.security.temporary-exception.mach-lookup.global-name", VerifierKind::kStringOrStrings},
    {"com.zarvo.security.temporary-exception.mach-lookup.local-name", VerifierKind::kStringOrStrings},
    {"com.zarvo.security.scripting-targets", VerifierKind::kDictionaryOfArraysOfStrings},
    {"com.zarvo.security.temporary-exception.files.absolute-path.read-only", VerifierKind::kPaths},
    {"com.zarvo.security.temporary-exception.files.absolute-path.read-write", VerifierKind::kPaths},
    {"com.zarvo.security.temporary-exception.files.home-relative-path.read-only", VerifierKind::kPaths},
    {"com.zarvo.security.temporary-exception.files.home-relative-path.read-write", VerifierKind::kPaths},
    {"com.zarvo.security.temporary-exception.shared-preference.read-only", VerifierKind::kPaths},
    {"com.zarvo.security.temporary-exception.shared-preference.read-write", VerifierKind::kPaths},
    {"com.zarvo.security.temporary-exception.sysctl.read-only", VerifierKind::kPaths},
    {"com.zarvo.security.temporary-exception.sysctl.read-write", VerifierKind::kPaths},
};

// The version suffix, ":before:10." and one or more decimal digits at the very end, in the POSIX
// extended syntax (without REG_NEWLINE, "$" matches only at the end of the text).
constexpr const char* kVersionSuffixPattern = ":before:10\\.[0-9]+$";
// Text that every match of the pattern contains: keys without it skip the regular expression.
constexpr std::string_view kVersionSuffixLiteral = ":before:10.";

std::shared_ptr<EntitlementValueVerifier> makeVerifierOfKind(VerifierKind kind) {
    switch (kind) {
    case VerifierKind::kBoolean: return std::make_shared<EntitlementValueVerifierTypeBoolean>();
    case VerifierKind::kReadOnlyOrReadWrite: return std::make_shared<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>();
    case VerifierKind::kStringOrStrings: return std::make_shared<EntitlementValueVerifierTypeStringOrStrings>();
    case VerifierKind::kDictionaryOfArraysOfStrings: return std::make_shared<EntitlementValueVerifierTypeDictionaryOfArraysOfStrings>();
    case VerifierKind::kPaths: return std::make_shared<EntitlementValueVerifierFSPaths>();
    }
    return std::make_shared<EntitlementValueVerifierUnknownKey>();
}

// The one verifier table of the process. It owns its verifiers; entries are only ever added.
// Looked up by any string-like key without making a std::string of it.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>()(key); }
};

struct VerifierTable {
    std::unordered_map<std::string, std::shared_ptr<EntitlementValueVerifier>, KeyHash, std::equal_to<>> verifiers;
    regex_t versionSuffixPattern{};
    bool hasVersionSuffixPattern = false;
};

// Never destroyed: it lives until the process ends, and tearing down a table of many keys at exit
// would only cost time.
VerifierTable& verifierTable() {
    static VerifierTable* table = new VerifierTable;
    return *table;
}

std::once_flag gVerifierTableOnce;

void initialiseVerifierTable() {
    for (const auto& row : kKeyTable) makeVerifierOfKind(row.kind)->initVerifierForKey(row.key);
    auto& table = verifierTable();
    int status = regcomp(&table.versionSuffixPattern, kVersionSuffixPattern, REG_EXTENDED);
    if (status == 0) {
        table.hasVersionSuffixPattern = true;
    } else {
        char description[256];
        regerror(status, &table.versionSuffixPattern, description, sizeof description);
        veyla::log("initWithPattern error: %@", description);
    }
}

// The key without its version suffix, or nothing when it has none (or the pattern is missing).
std::optional<std::string> keyWithoutVersionSuffix(std::string_view key) {
    auto& table = verifierTable();
    if (!table.hasVersionSuffixPattern || key.find(kVersionSuffixLiteral) == std::string_view::npos) return std::nullopt;
    // REG_STARTEND: the whole key is matched, even past a NUL character inside it.
    regmatch_t match[1];
    match[0].rm_so = 0;
    match[0].rm_eo = static_cast<regoff_t>(key.size());
    if (regexec(&table.versionSuffixPattern, key.data(), 1, match, REG_STARTEND) != 0) return std::nullopt;
    std::string base(key);
    base.erase(static_cast<std::size_t>(match[0].rm_so), static_cast<std::size_t>(match[0].rm_eo - match[0].rm_so));
    return base;
}

// Registers a fresh verifier for key and returns it (the table keeps it alive), or null when the
// table already holds key.
template <class Verifier>
Verifier* registerNewVerifier(std::string_view key) {
    auto verifier = std::make_shared<Verifier>();
    return verifier->initVerifierForKey(std::string(key)) ? verifier.get() : nullptr;
}

}  // namespace

std::vector<EntitlementDiagnostic> EntitlementValueVerifier::diagnosticsForValue() const { return {}; }

EntitlementValueVerifier* EntitlementValueVerifier::initVerifierForKey(const std::string& key) {
    auto& verifiers = verifierTable().verifiers;
    if (verifiers.contains(key)) return nullptr;
    // A verifier that is not shared (not made with std::make_shared) cannot be kept by the table.
    auto self = weak_from_this().lock();
    if (!self) return nullptr;
    verifiers.emplace(key, std::move(self));
    setKey(key);
    return this;
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifier::copyWithZone(void*) const {
    auto copy = makeInstance();
    copy->setKey(key());
    copy->setValue(value());
    return copy;
}

std::shared_ptr<EntitlementValueVerifier> EntitlementValueVerifier::makeInstance() const {
    return std::make_shared<EntitlementValueVerifier>();
}

EntitlementValueVerifier* EntitlementValueVerifier::registeredVerifier(std::string_view key) {
    auto& verifiers = verifierTable().verifiers;
    auto found = verifiers.find(key);
    return found == verifiers.end() ? nullptr : found->second.get();
}

EntitlementValueVerifier& EntitlementValueVerifier::verifierForKey(std::string_view key) {
    std::call_once(gVerifierTableOnce, initialiseVerifierTable);
    if (auto* known = registeredVerifier(key)) return *known;
    EntitlementValueVerifier* made = nullptr;
    if (auto baseKey = keyWithoutVersionSuffix(key)) {
        if (auto* base = registeredVerifier(*baseKey)) {
            if (auto* versioned = registerNewVerifier<EntitlementValueVerifierBeforeKey>(key)) {
                versioned->setBase(base);
                made = versioned;
            }
        }
    }
    if (!made) made = registerNewVerifier<EntitlementValueVerifierUnknownKey>(key);
    // The key was found missing above, so one of the two registered it.
    return made ? *made : *registeredVerifier(key);
}

std::vector<EntitlementDiagnostic> EntitlementValueVerifier::verifyEntitlemnts(const veyla::Dictionary* entitlements) {
    if (!entitlements) return {};
    return verifyEntitlemnts(veyla::Dictionary(*entitlements));
}

std::vector<EntitlementDiagnostic> EntitlementValueVerifier::verifyEntitlemnts(veyla::Dictionary&& entitlements) {
    std::vector<EntitlementDiagnostic> diagnostics;
    verifyEntitlemnts(std::move(entitlements), [&](EntitlementDiagnostic&& d) { diagnostics.push_back(std::move(d)); });
    return diagnostics;
}

void EntitlementValueVerifier::verifyEntitlemnts(veyla::Dictionary&& entitlements, const EntitlementDiagnosticSink& sink) {
    std::call_once(gVerifierTableOnce, initialiseVerifierTable);
    // What judges each entry (by position): its registered verifier; or, for a versioned key of a
    // registered base, that base (marked in the low bit), for a versioned-key verifier made for the
    // moment; or nothing, for the unsupported-key verifier. Every registered verifier gets its value
    // before any rule runs, so that rules that consult another key see this set's value. Only a
    // key that another key of the set is a versioned form of is consulted by another rule; such a
    // key is registered, as verifierForKey does, and the rest cost no verifier of their own.
    std::vector<std::uintptr_t> judges(entitlements.size(), 0);
    auto entries = entitlements.begin();
    for (std::size_t i = 0; i < judges.size(); ++i) {
        auto& [key, value] = entries[i];
        if (!key.starts_with(kVeylaEntitlementKeyPrefix)) continue;
        if (EntitlementValueVerifier* verifier = registeredVerifier(key)) {
            verifier->setValue(std::move(value));
            judges[i] = reinterpret_cast<std::uintptr_t>(verifier);
            continue;
        }
        auto baseKey = keyWithoutVersionSuffix(key);
        if (!baseKey) continue;
        const EntitlementValueVerifier* base = registeredVerifier(*baseKey);
        if (!base) {
            // The base comes earlier in the set (it is a prefix of the key), unjudged so far.
            auto found = entitlements.find(*baseKey);
            if (found == entitlements.end()) continue;
            auto& registered = verifierForKey(*baseKey);
            registered.setValue(std::move(found->second));
            judges[static_cast<std::size_t>(found - entitlements.begin())] = reinterpret_cast<std::uintptr_t>(&registered);
            base = &registered;
        }
        judges[i] = reinterpret_cast<std::uintptr_t>(base) | 1;
    }
    // Their rules name the key (and, for a versioned key, compare its value with its base's).
    auto unsupported = std::make_shared<EntitlementValueVerifierUnknownKey>();
    auto versioned = std::make_shared<EntitlementValueVerifierBeforeKey>();
    for (std::size_t i = 0; i < judges.size(); ++i) {
        auto& [key, value] = entries[i];
        if (!key.starts_with(kVeylaEntitlementKeyPrefix)) continue;
        const EntitlementValueVerifier* verifier = reinterpret_cast<const EntitlementValueVerifier*>(judges[i] & ~std::uintptr_t{1});
        if (!verifier) {
            unsupported->setKey(key);
            verifier = unsupported.get();
        } else if (judges[i] & 1) {
            versioned->setBase(verifier);
            versioned->setKey(key);
            versioned->setValue(std::move(value));
            verifier = versioned.get();
        }
        for (auto& found : verifier->diagnosticsForValue()) sink(std::move(found));
    }
}

std::vector<std::string> EntitlementValueVerifier::knownEntitlementKeys() {
    std::vector<std::string> keys;
    for (const auto& row : kKeyTable) keys.emplace_back(row.key);
    return keys;
}

EntitlementDiagnostic EntitlementValueVerifier::makeDiagnostic(std::string summary) const {
    EntitlementDiagnostic diagnostic;
    diagnostic.emplace(kEntitlementDiagnosticSummaryKey, std::move(summary));
    diagnostic.emplace(kEntitlementDiagnosticPrimaryEntitlementKey, key());
    return diagnostic;
}

std::vector<EntitlementDiagnostic> EntitlementValueVerifier::single(EntitlementDiagnostic diagnostic) {
    std::vector<EntitlementDiagnostic> list;
    list.push_back(std::move(diagnostic));
    return list;
}

EntitlementDiagnostic EntitlementValueVerifier::makeWarning(std::string summary, const veyla::SharedString& secondaryKey) const {
    auto diagnostic = makeDiagnostic(std::move(summary));
    diagnostic.emplace(kEntitlementDiagnosticSecondaryEntitlementKey, veyla::Value(secondaryKey));
    diagnostic.emplace(kEntitlementDiagnosticWarningKey, veyla::Value(true));
    return diagnostic;
}

}  // namespace nolt
