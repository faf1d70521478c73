// The verifier table: the known keys with their classes and read partners, the lookup of versioned
// and unsupported keys, and the driver's choice of keys. The table is process-wide and only grows,
// so every test that adds keys uses names of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "EntitlementVerifiers/ValueVerifiers.h"
#include "support/TestRecords.h"

namespace {

using namespace nolt;
using entitlementtest::describe;

// A std::string rather than a literal, so that the tests can append suffixes to it; it lives as
// long as the program, which keeps the c_str() pointers in the case list below valid.
const std::string kClient = "com.zarvo.security.network.client";

// One expected entry of the table. The class is held as a std::type_index because a std::type_info
// can't be copied into a vector, while the index can be copied and compared.
struct Row {
    const char* key;
    std::type_index verifierClass;
    const char* partner;  // key of the read partner, or null
};

using Boolean = EntitlementValueVerifierTypeBoolean;
using Pair = EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth;
using Strings = EntitlementValueVerifierTypeStringOrStrings;
using Dictionary = EntitlementValueVerifierTypeDictionaryOfArraysOfStrings;
using Paths = EntitlementValueVerifierFSPaths;

// The order of the rows matters: the first test compares their keys, in this order, with those the
// table reports. A key added to the table needs its row at the same position here.
const std::vector<Row>& keyTable() {
    static const std::vector<Row> rows = {
        {"com.zarvo.security.veyla", typeid(Boolean), nullptr},
        {"com.zarvo.security.print", typeid(Boolean), nullptr},
        {"com.zarvo.security.files.user-selected.executable", typeid(Boolean), nullptr},
        {"com.zarvo.security.files.downloads.read-write", typeid(Boolean), nullptr},
        {"com.zarvo.security.files.bookmarks.app-scope", typeid(Boolean), nullptr},
        {"com.zarvo.security.files.bookmarks.collection-scope", typeid(Boolean), nullptr},
        {"com.zarvo.security.network.client", typeid(Boolean), nullptr},
        {"com.zarvo.security.network.server", typeid(Boolean), nullptr},
        {"com.zarvo.security.device.camera", typeid(Boolean), nullptr},
        {"com.zarvo.security.device.microphone", typeid(Boolean), nullptr},
        {"com.zarvo.security.device.usb", typeid(Boolean), nullptr},
        {"com.zarvo.security.device.firewire", typeid(Boolean), nullptr},
        {"com.zarvo.security.device.bluetooth", typeid(Boolean), nullptr},
        {"com.zarvo.security.device.serial", typeid(Boolean), nullptr},
        {"com.zarvo.security.personal-information.addressbook", typeid(Boolean), nullptr},
        {"com.zarvo.security.personal-information.location", typeid(Boolean), nullptr},
        {"com.zarvo.security.personal-information.calendars", typeid(Boolean), nullptr},
        {"com.zarvo.security.temporary-exception.audio-unit-host", typeid(Boolean), nullptr},
        {"com.zarvo.security.inherit", typeid(Boolean), nullptr},
        {"com.zarvo.security.assets.music.read-only", typeid(Pair), nullptr},
        {"com.zarvo.security.assets.music.read-write", typeid(Pair), "com.zarvo.security.assets.music.read-only"},
        {"com.zarvo.security.assets.movies.read-only", typeid(Pair), nullptr},
        {"com.zarvo.security.assets.movies.read-write", typeid(Pair), "com.zarvo.security.assets.movies.read-only"},
        {"com.zarvo.security.assets.pictures.read-only", typeid(Pair), nullptr},
        {"com.zarvo.security.assets.pictures.read-write", typeid(Pair), "com.zarvo.security.assets.pictures.read-only"},
        {"com.zarvo.security.files.user-selected.read-only", typeid(Pair), nullptr},
        {"com.zarvo.security.files.user-selected.read-write", typeid(Pair), "com.zarvo.security.files.user-selected.read-only"},
        {"com.zarvo.security.application-groups", typeid(Strings), nullptr},
        {"com.zarvo.security.temporary-exception.zarvo-events", typeid(Strings), nullptr},
        {"com.zarvo.security.temporary-exception.mach-lookup.global-name", typeid(Strings), nullptr},
        {"com.zarvo.security.temporary-exception.mach-lookup.local-name", typeid(Strings), nullptr},
        {"com.zarvo.security.scripting-targets", typeid(Dictionary), nullptr},
        {"com.zarvo.security.temporary-exception.files.absolute-path.read-only", typeid(Paths), nullptr},
        {"com.zarvo.security.temporary-exception.files.absolute-path.read-write", typeid(Paths),
         "com.zarvo.security.temporary-exception.files.absolute-path.read-only"},
        {"com.zarvo.security.temporary-exception.files.home-relative-path.read-only", typeid(Paths), nullptr},
        {"com.zarvo.security.temporary-exception.files.home-relative-path.read-write", typeid(Paths),
         "com.zarvo.security.temporary-exception.files.home-relative-path.read-only"},
        {"com.zarvo.security.temporary-exception.shared-preference.read-only", typeid(Paths), nullptr},
        {"com.zarvo.security.temporary-exception.shared-preference.read-write", typeid(Paths),
         "com.zarvo.security.temporary-exception.shared-preference.read-only"},
        {"com.zarvo.security.temporary-exception.sysctl.read-only", typeid(Paths), nullptr},
        {"com.zarvo.security.temporary-exception.sysctl.read-write", typeid(Paths), "com.zarvo.security.temporary-exception.sysctl.read-only"},
    };
    return rows;
}

// Asks the two classes that have a read partner and returns null for a verifier of another class.
// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so the classes
// can be tried in turn. Null therefore means either a class without partners or a verifier that
// has none, such as a read-only key.
const EntitlementValueVerifier* partnerOf(const EntitlementValueVerifier& verifier) {
    if (auto* pair = dynamic_cast<const Pair*>(&verifier)) return pair->readPartner();
    if (auto* paths = dynamic_cast<const Paths*>(&verifier)) return paths->readPartner();
    return nullptr;
}

TEST(VerifierTable, HoldsTheFortyKnownKeysWithTheirClassesAndPartners) {
    std::vector<std::string> expectedKeys;
    for (const auto& row : keyTable()) expectedKeys.emplace_back(row.key);
    // Comparing whole vectors checks the number, the spelling and the order of the keys at once,
    // so a missing, extra or moved key fails here.
    EXPECT_EQ(EntitlementValueVerifier::knownEntitlementKeys(), expectedKeys);

    for (const auto& row : keyTable()) {
        SCOPED_TRACE(row.key);
        auto& verifier = EntitlementValueVerifier::verifierForKey(row.key);
        // typeid on a reference to a polymorphic object gives its dynamic type, so this demands
        // the exact class. A dynamic_cast would also accept a class derived from it.
        EXPECT_EQ(std::type_index(typeid(verifier)), row.verifierClass);
        EXPECT_EQ(verifier.key(), row.key);
        EXPECT_EQ(&EntitlementValueVerifier::verifierForKey(row.key), &verifier) << "a second lookup returns the same verifier";
        // The partner is compared by address: for assets.music.read-write it must be the very
        // verifier that a lookup of assets.music.read-only returns, not just one with an equal
        // key. Rows without a partner expect null.
        const EntitlementValueVerifier* expectedPartner = row.partner ? &EntitlementValueVerifier::verifierForKey(row.partner) : nullptr;
        EXPECT_EQ(partnerOf(verifier), expectedPartner);
    }
}

// In a fresh process (the death-test child re-runs this program), many threads make the first
// lookup at once: the table is built once, and every thread gets the one verifier of its key.
TEST(VerifierTableDeathTest, ConcurrentFirstLookupsBuildOneTable) {
    // The default style forks the running process, and the child would inherit whatever table
    // earlier tests had built. Running the program anew is what makes the lookups below the first
    // ones.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so its local variables can't be read by the parent. The verdict
    // travels as the exit status: 0 if all pointers and keys matched, 1 if not.
    EXPECT_EXIT(
        {
            const auto keys = EntitlementValueVerifier::knownEntitlementKeys();
            constexpr int kThreads = 16;
            std::atomic<bool> go{false};
            std::vector<const EntitlementValueVerifier*> seen(kThreads * keys.size());
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                // The thread number is captured by value because the loop goes on changing t while
                // the threads start. Everything else is shared by reference and outlives the
                // threads, which are joined before the block ends. The wait on go holds back the
                // threads already started, so that their lookups overlap.
                threads.emplace_back([&, t] {
                    while (!go.load()) std::this_thread::yield();
                    // Each thread writes only its own stretch of the vector, so no lock is needed.
                    // With forty keys, thread 2 fills the elements 80 to 119. The vector has its
                    // full size beforehand and is not resized while the threads run.
                    for (std::size_t k = 0; k < keys.size(); ++k) seen[t * keys.size() + k] = &EntitlementValueVerifier::verifierForKey(keys[k]);
                });
            }
            go = true;
            for (auto& thread : threads) thread.join();
            bool same = true;
            for (int t = 0; t < kThreads; ++t) {
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    const auto* verifier = seen[t * keys.size() + k];
                    // Comparing each thread's pointer with one more lookup proves that all threads
                    // got the same object. The key is read only after the pointers matched, so a
                    // pointer that differs from the table's is not followed, and once same is
                    // false it stays false.
                    same = same && verifier == &EntitlementValueVerifier::verifierForKey(keys[k]) && verifier->key() == keys[k];
                }
            }
            std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VerifierTable, RegisteringAKeyTheTableHoldsIsRefused) {
    // The reference is taken before the attempt, so that the lookup afterwards can be compared
    // with what the table held originally.
    auto& known = EntitlementValueVerifier::verifierForKey(kClient);
    // The class differs from the one registered for this key, so the type check below would notice
    // if the intruder had taken its place.
    auto intruder = std::make_shared<EntitlementValueVerifierUnknownKey>();
    // A null result is how a refusal is reported; a successful registration returns the verifier
    // itself, as the second half of the test shows.
    EXPECT_EQ(intruder->initVerifierForKey(kClient), nullptr);
    EXPECT_EQ(&EntitlementValueVerifier::verifierForKey(kClient), &known);
    // A count of 1 means that this local pointer is the only owner left.
    EXPECT_EQ(intruder.use_count(), 1) << "the table must not keep the refused verifier";
    EXPECT_EQ(std::type_index(typeid(EntitlementValueVerifier::verifierForKey(kClient))), std::type_index(typeid(Boolean)));

    // A new key registers, and the lookup then finds that very verifier.
    const std::string fresh = "com.zarvo.security.test.registered-by-hand";
    // A lookup of this unknown name would have made an unsupported-key verifier. Registering a
    // path verifier by hand shows that the caller chooses the class and that the key need not be a
    // known one.
    auto manual = std::make_shared<Paths>();
    // The key must not have been looked up or registered earlier in the process, since a key the
    // table already holds is refused.
    EXPECT_EQ(manual->initVerifierForKey(fresh), manual.get());
    EXPECT_EQ(manual->key(), fresh);
    EXPECT_EQ(&EntitlementValueVerifier::verifierForKey(fresh), manual.get());
}

// What the lookup makes of keys outside the table, for keys no other test looks up.
TEST(VerifierTable, VersionedKeysOfKnownKeysGetAVersionedVerifierOverTheirBase) {
    // The key is a std::string because two of the cases contain a NUL character, at which a C
    // string would end.
    struct Case {
        std::string key;
        const char* base;  // expected base key, or null for an unsupported key
    };
    // The malformed suffixes are mostly put on a known key, so that the form of the suffix alone
    // decides. Were the base unknown as well, the case would be unsupported for either reason.
    const std::string server = "com.zarvo.security.network.server";
    // The accepted form is a known key, then ":before:10." and at least one digit up to the very
    // end. So "10.0123456789" passes, while "10.", "10.7x" and a trailing newline, space or NUL
    // fail. Letter case counts both in the suffix and in the base, and a suffix with nothing
    // before it has no base to find.
    const Case cases[] = {
        {kClient + ":before:10.7", kClient.c_str()},
        {kClient + ":before:10.12", kClient.c_str()},
        {kClient + ":before:10.0123456789", kClient.c_str()},
        {server + ":before:11.0", nullptr},
        {server + ":before:10.", nullptr},
        {server + ":before:10.7x", nullptr},
        {server + ":before:10.7\n", nullptr},
        {server + ":before:10.7 ", nullptr},
        {server + ":Before:10.7", nullptr},
        {server + ":before:10,7", nullptr},
        {server + "before:10.7", nullptr},
        {":before:10.7", nullptr},
        {"com.zarvo.security.NETWORK.server:before:10.7", nullptr},
        {server + ":before:10.7" + std::string(1, '\0'), nullptr},
        {server + std::string(1, '\0') + ":before:10.7", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto& verifier = EntitlementValueVerifier::verifierForKey(c.key);
        // The verifier keeps the key exactly as it was asked for, suffix and malformed characters
        // included. The comparison covers the full length, so a trailing NUL counts too.
        EXPECT_EQ(verifier.key(), c.key);
        // Keys outside the table are kept after their first lookup as well: the second one returns
        // the same object rather than making another.
        EXPECT_EQ(&EntitlementValueVerifier::verifierForKey(c.key), &verifier);
        if (c.base) {
            auto* versioned = dynamic_cast<const EntitlementValueVerifierBeforeKey*>(&verifier);
            // ASSERT rather than EXPECT, because the next line follows the pointer and must not be
            // reached when it is null.
            ASSERT_NE(versioned, nullptr);
            // The base must be the table's own verifier for the unversioned key, which is why
            // addresses are compared here too.
            EXPECT_EQ(versioned->base(), &EntitlementValueVerifier::verifierForKey(c.base));
        } else {
            EXPECT_EQ(std::type_index(typeid(verifier)), std::type_index(typeid(EntitlementValueVerifierUnknownKey)));
        }
    }
}

TEST(VerifierTable, VersionedKeyOverAKeyOutsideTheTableDependsOnWhatWasLookedUpBefore) {
    // Base looked up first: the versioned key takes the base's unsupported-key verifier as its base.
    const std::string seen = "com.zarvo.security.test.seen-before";
    // This lookup has a lasting effect: it puts an unsupported-key verifier for the name into the
    // table, and that is what the versioned key finds as its base below.
    auto& seenBase = EntitlementValueVerifier::verifierForKey(seen);
    EXPECT_EQ(std::type_index(typeid(seenBase)), std::type_index(typeid(EntitlementValueVerifierUnknownKey)));
    auto* versioned = dynamic_cast<const EntitlementValueVerifierBeforeKey*>(&EntitlementValueVerifier::verifierForKey(seen + ":before:10.9"));
    ASSERT_NE(versioned, nullptr);
    EXPECT_EQ(versioned->base(), &seenBase);

    // Base never looked up: the versioned key is unsupported, and looking the base up afterwards
    // does not change what it got.
    const std::string unseen = "com.zarvo.security.test.never-seen";
    // The versioned form must be looked up before its base here. The other order would repeat the
    // case above and give a versioned verifier.
    auto& lone = EntitlementValueVerifier::verifierForKey(unseen + ":before:10.9");
    EXPECT_EQ(std::type_index(typeid(lone)), std::type_index(typeid(EntitlementValueVerifierUnknownKey)));
    // Called only for its effect on the table; from here on the base exists, yet the next lookup
    // still returns the verifier stored earlier.
    EntitlementValueVerifier::verifierForKey(unseen);
    EXPECT_EQ(&EntitlementValueVerifier::verifierForKey(unseen + ":before:10.9"), &lone);

    // Two suffixes: only the last is removed, so the base is the once-versioned key.
    const std::string camera = "com.zarvo.security.device.camera";
    // Removing ":before:10.8" leaves "com.zarvo.security.device.camera:before:10.7", which nobody
    // has looked up. The key is unsupported although the camera key itself is known, because the
    // search for a base goes back one step only.
    auto& twiceUnseen = EntitlementValueVerifier::verifierForKey(camera + ":before:10.7:before:10.8");
    EXPECT_EQ(std::type_index(typeid(twiceUnseen)), std::type_index(typeid(EntitlementValueVerifierUnknownKey)));

    // Another known key than the camera, so that the once-versioned form can be looked up first
    // without disturbing the case above.
    const std::string usb = "com.zarvo.security.device.usb";
    // This lookup has to come before the next one: it registers the once-versioned key, which then
    // serves as the base of the twice-versioned one.
    auto& once = EntitlementValueVerifier::verifierForKey(usb + ":before:10.7");
    auto* twice = dynamic_cast<const EntitlementValueVerifierBeforeKey*>(&EntitlementValueVerifier::verifierForKey(usb + ":before:10.7:before:10.8"));
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->base(), &once);
}

TEST(VerifyEntitlemnts, ChecksOnlyKeysWithTheVeylaPrefix) {
    // A null set counts as an empty one: there is nothing to check and so nothing to report.
    EXPECT_TRUE(EntitlementValueVerifier::verifyEntitlemnts(nullptr).empty());
    veyla::Dictionary empty;
    EXPECT_TRUE(EntitlementValueVerifier::verifyEntitlemnts(&empty).empty());

    // An unknown key that is checked gets an "Unsupported entitlement" error, so any key wrongly
    // taken for a checked one would show up as a record. The prefix must match in letter case,
    // stand at the start and be followed by more: "com.zarvo.security" alone is left out.
    veyla::Dictionary outside{
        {"Com.zarvo.security.test.case-differs", veyla::Value(2)},
        {"com.zarvo.Security.test.case-differs", veyla::Value(2)},
        {"com.zarvo.security", veyla::Value(2)},
        {"x.com.zarvo.security.test", veyla::Value(2)},
        {"", veyla::Value(2)},
        {"com.example.whatever", veyla::Value(veyla::Dictionary{})},
    };
    auto records = EntitlementValueVerifier::verifyEntitlemnts(&outside);
    EXPECT_TRUE(records.empty()) << describe(records);
}

TEST(VerifyEntitlemnts, ReportsEveryCheckedKeyInAscendingKeyOrder) {
    using entitlementtest::error;
    using entitlementtest::warning;
    // Keys of this test alone; the base key sorts before its versioned forms, so it is met first.
    const std::string a = "com.zarvo.security.test.order-a";
    // Listed first in the set although it sorts last among the checked keys, so the expected order
    // can't come from the order of insertion.
    const std::string b = "com.zarvo.security.test.order-b";
    veyla::Dictionary set{
        {b, veyla::Value(1)},
        {a + ":before:10.7", veyla::Value(1.0)},  // equal to the base's 1
        {a + ":before:10.8", veyla::Value("1")},  // a string is never equal to a number
        {a, veyla::Value(1)},
        {"com.zarvo.security.test.order-0", veyla::Value(veyla::Array{})},
        {"other.key", veyla::Value(1)},
    };
    // The digit 0 sorts before the letter a, and a key before any longer key that begins with it,
    // which gives order-0, order-a, its two versioned forms and order-b. An equal value gives a
    // warning in place of the error, a different one is judged as the base would judge it, and
    // "other.key" is absent because it lacks the prefix.
    entitlementtest::Records expected = {
        error("com.zarvo.security.test.order-0", "Unsupported entitlement: com.zarvo.security.test.order-0"),
        error(a, "Unsupported entitlement: " + a),
        warning(a + ":before:10.7", "'" + a + ":before:10.7' and '" + a + "' are both set to the same value, you only need to set " + a, a),
        error(a + ":before:10.8", "Unsupported entitlement: " + a + ":before:10.8"),
        error(b, "Unsupported entitlement: " + b),
    };
    auto records = EntitlementValueVerifier::verifyEntitlemnts(&set);
    EXPECT_EQ(records, expected) << describe(records);
}

// Unknown and versioned keys are judged without a registered verifier of their own, unless another
// key of the set is a versioned form of them: the records must be those of a verifier each.
TEST(VerifyEntitlements, VersionedFormsOfUnknownAndVersionedKeysCompareWithTheirBase) {
    using entitlementtest::error;
    using entitlementtest::warning;
    using Records = entitlementtest::Records;
    const std::string unknown = "com.zarvo.security.stream-test.unknown";
    const std::string lone = "com.zarvo.security.stream-test.lone";
    const std::string client = "com.zarvo.security.network.client";
    const std::string once = client + ":before:10.9";
    // Two suffixes deep, so its base is the once-versioned key in the set and not the plain client
    // key, which the set doesn't contain.
    const std::string twice = once + ":before:10.8";
    // Builds the warning expected when a versioned key repeats its base's value; the base is also
    // passed on its own, as the key the record refers to.
    auto same = [](const std::string& key, const std::string& base) {
        return warning(key, "'" + key + "' and '" + base + "' are both set to the same value, you only need to set " + base, base);
    };
    veyla::Dictionary set{
        {unknown, veyla::Value(true)},
        {unknown + ":before:10.7", veyla::Value(true)},  // the same value as its unknown base
        {unknown + ":before:10.6", veyla::Value(false)},
        {lone + ":before:10.5", veyla::Value(true)},  // no base in the set or the table
        {once, veyla::Value(2)},
        {twice, veyla::Value(2)},
        {"com.example.elsewhere", veyla::Value(2)},
    };
    // The value 2 is wrong for a boolean, but only the once-versioned key is reported for that.
    // The twice-versioned key has the same value as its base, so it gets the warning instead of a
    // second type error.
    const Records expected{
        error(client + ":before:10.9", once + " needs to be a boolean (YES or NO), not: 2"),
        same(twice, once),
        error(lone + ":before:10.5", "Unsupported entitlement: " + lone + ":before:10.5"),
        error(unknown, "Unsupported entitlement: " + unknown),
        error(unknown + ":before:10.6", "Unsupported entitlement: " + unknown + ":before:10.6"),
        same(unknown + ":before:10.7", unknown),
    };
    Records streamed;
    // This overload hands over each record through the callback as it goes, and takes the set as
    // an rvalue. A copy is passed because the original is checked again below.
    EntitlementValueVerifier::verifyEntitlemnts(veyla::Dictionary(set), [&](EntitlementDiagnostic&& d) { streamed.push_back(std::move(d)); });
    EXPECT_EQ(streamed, expected) << describe(streamed);
    // A second check of the same set, now that some of its keys are registered, gives the same.
    auto again = EntitlementValueVerifier::verifyEntitlemnts(&set);
    EXPECT_EQ(again, expected) << describe(again);
}

}  // namespace
