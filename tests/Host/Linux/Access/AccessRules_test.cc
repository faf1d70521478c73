// Questions about a path asked of the rules the runtime's rule builder makes, and the key that
// would grant what they do not (tried through the same builder).
#include <gtest/gtest.h>

#include "Linux/Access/AccessRules.h"

namespace {

using namespace veyla;
using namespace veyla::access;
using namespace veyla::sandbox;

const ProfileLocations kWhere{"/home/u", "/home/u/Library/Containers/com.example.App", "/home/u/Applications/App.app", "TEAM"};
const std::string kPrefix = "com.zarvo.security.";

// The profile the tests start from: one folder readable through a home-relative exception, music
// readable, and no network key, so a network question is refused until a test adds one. The
// exception takes an array of paths, the other two keys a plain true.
Dictionary scrivloLike() {
    Dictionary entitlements;
    entitlements[kPrefix + "veyla"] = Value(true);
    entitlements[kPrefix + "temporary-exception.files.home-relative-path.read-only"] = Value(Array{Value("/Documents/Scrivlo/")});
    entitlements[kPrefix + "assets.music.read-only"] = Value(true);
    return entitlements;
}

// Builds the rules once from the profile, then puts each path to answerPath. An answer is either
// allowed, with the rules that cover the path, or refused, with a key to add or, failing that, a
// reason in noKey.
TEST(AccessRules, APathIsAnsweredWithTheRulesThatCoverItOrTheKeyThatWouldGrantIt) {
    const auto entitlements = scrivloLike();
    // None of the paths below /home/u is created here, yet the table expects grants on them; the
    // next test writes its placed rules by hand to say which exist.
    const auto placed = placedAsWritten(rulesForEntitlements(entitlements, kWhere).fileSystem);
    struct Case {
        std::string path;
        // Tells answerPath whether the path names a folder. Making is asked of the folder that
        // will hold the new entry: kFileMake on the folder /home/u/Pictures gets a key, on the
        // file /home/u/notes.txt it gets none.
        bool folder;
        // A mask of rights that must all be granted. The Scrivlo draft is allowed for kFileRead,
        // but refused for kFileRead | kFileWrite because the exception is read-only.
        unsigned wanted;
        bool allowed;
        std::string key;    // the suggestion when not allowed ("" : none)
        // What to put in the key's array, for keys that take one: a path or a group name. It stays
        // empty for keys such as files.downloads.read-write.
        std::string value;
    };
    const std::string homeRelative = kPrefix + "temporary-exception.files.home-relative-path";
    const std::string absolute = kPrefix + "temporary-exception.files.absolute-path";
    // The suggested key follows the rights asked for: reading in Pictures wants
    // assets.pictures.read-only, making there the read-write key. Music is already held read-only,
    // so writing asks for assets.music.read-write. Downloads gets its read-write key even for a
    // read. A path with no key of its own falls to an exception that names the path itself,
    // home-relative below the home and absolute elsewhere. Four cases at the end have no key at
    // all: reading the root folder, executing in the home, a device, and making on a file.
    const std::vector<Case> cases = {
        {"/usr/bin/ls", false, kFileRead | kFileExecute, true, "", ""},
        {"/home/u/Library/Containers/com.example.App/Data/a", false, kFileRead | kFileWrite, true, "", ""},
        {"/home/u/Library/Containers/com.example.App/Data", true, kFileMake | kFileRemove, true, "", ""},
        {"/home/u/Documents/Scrivlo/draft", false, kFileRead, true, "", ""},
        {"/home/u/Documents/Scrivlo/draft", false, kFileRead | kFileWrite, false, homeRelative + ".read-write", "/Documents/Scrivlo/draft"},
        {"/home/u/notes.txt", false, kFileRead, false, homeRelative + ".read-only", "/notes.txt"},
        {"/home/u/Downloads/a.zip", false, kFileRead, false, kPrefix + "files.downloads.read-write", ""},
        {"/home/u/Pictures/p.png", false, kFileRead, false, kPrefix + "assets.pictures.read-only", ""},
        {"/home/u/Pictures", true, kFileMake, false, kPrefix + "assets.pictures.read-write", ""},
        {"/home/u/Music/m.ogg", false, kFileWrite, false, kPrefix + "assets.music.read-write", ""},
        {"/home/u/Library/Group Containers/TEAM.group/db", false, kFileWrite, false, kPrefix + "application-groups", "TEAM.group"},
        // Another team's group is no group of this application's: only the exception would open it.
        {"/home/u/Library/Group Containers/OTHER.group/db", false, kFileWrite, false, homeRelative + ".read-write",
         "/Library/Group Containers/OTHER.group/db"},
        {"/srv/data/x", false, kFileWrite, false, absolute + ".read-write", "/srv/data/x"},
        {"/etc/passwd", false, kFileWrite, false, absolute + ".read-write", "/etc/passwd"},
        {"/", true, kFileRead, false, "", ""},
        {"/home/u/bin/tool", false, kFileExecute, false, "", ""},
        {"/dev/sda", false, kFileRead, false, "", ""},
        {"/home/u/notes.txt", false, kFileMake, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = answerPath(placed, entitlements, kWhere, c.path, c.folder, c.wanted);
        // A mismatch prints the rights that were granted, which shows whether too many or too few
        // came back.
        EXPECT_EQ(answer.allowed(), c.allowed) << accessText(answer.granted);
        if (c.allowed) {
            EXPECT_FALSE(answer.covering.empty());
            // A covering rule sits on the path itself or on a folder above it, so its target has
            // to be a prefix of the path asked about.
            for (const auto* rule : answer.covering) EXPECT_TRUE(c.path.starts_with(rule->target));
            continue;
        }
        // A refusal carries a suggestion or a reason, and a case with an empty key expects the
        // reason alone.
        if (c.key.empty()) {
            EXPECT_FALSE(answer.suggestion) << suggestionText(*answer.suggestion);
            EXPECT_FALSE(answer.noKey.empty());
        } else {
            // The next lines dereference the suggestion, so its absence has to stop the test here;
            // an ASSERT also leaves the loop, and the cases after it are not run.
            ASSERT_TRUE(answer.suggestion) << answer.noKey;
            EXPECT_EQ(answer.suggestion->key, c.key);
            EXPECT_EQ(answer.suggestion->value, c.value);
        }
    }
}

// Works on hand-written placements, so that a rule on a file, on a path that was absent and
// through a link can be tried without a file system. The entitlements passed along play no part in
// what is granted; the placed rules do.
TEST(AccessRules, RulesGrantAsTheKernelWasGivenThem) {
    const Dictionary entitlements = scrivloLike();
    FileSystemRule onFile{"/home/u/file", kFileReadWrite, kPrefix + "temporary-exception.files.home-relative-path.read-write"};
    FileSystemRule absent{"/home/u/gone", kFileReadWrite, onFile.entitlement};
    FileSystemRule linked{"/home/u/link", kFileRead, onFile.entitlement};
    // Each entry holds the rule, the path it ended up on, whether that path was there, and whether
    // it is a folder. For the link the two paths differ: the rule names /home/u/link, the
    // placement /srv/target.
    const std::vector<PlacedRule> placed = {
        {onFile, "/home/u/file", true, false},
        {absent, "/home/u/gone", false, false},
        {linked, "/srv/target", true, true},
    };
    // A rule on a file covers that file alone, with its file rights only.
    auto file = answerPath(placed, entitlements, kWhere, "/home/u/file", false, kFileRead | kFileWrite);
    EXPECT_TRUE(file.allowed());
    // The rule asks for kFileReadWrite, but the answer on a file must be exactly read and write,
    // hence equality and not a test of single bits.
    EXPECT_EQ(file.granted, static_cast<unsigned>(kFileRead | kFileWrite));
    // /home/u/file is a prefix of this path, but the placement is marked as no folder, so nothing
    // below it is covered.
    EXPECT_FALSE(answerPath(placed, entitlements, kWhere, "/home/u/file/below", false, kFileRead).allowed());
    // A path that did not exist when the application started got no rule.
    EXPECT_FALSE(answerPath(placed, entitlements, kWhere, "/home/u/gone/x", false, kFileRead).allowed());
    // A rule made through a link is on what it leads to.
    EXPECT_TRUE(answerPath(placed, entitlements, kWhere, "/srv/target/x", false, kFileRead).allowed());
    // Matching goes by the placed path and not by the one the rule was written with, so a question
    // under the link's own name finds no rule.
    EXPECT_FALSE(answerPath(placed, entitlements, kWhere, "/home/u/link/x", false, kFileRead).allowed());
    // Rules add up.
    std::vector<PlacedRule> both = {{{"/srv", kFileRead, "a"}, "/srv", true, true}, {{"/srv/w", kFileWrite, "b"}, "/srv/w", true, true}};
    // Neither rule is enough alone: /srv gives read, /srv/w gives write. The file lies below both,
    // so the granted rights are the union and both rules are listed as covering.
    auto combined = answerPath(both, entitlements, kWhere, "/srv/w/f", false, kFileRead | kFileWrite);
    EXPECT_TRUE(combined.allowed());
    EXPECT_EQ(combined.covering.size(), 2u);
}

// Asks the same connection before and after the client key is added. The refused answer names the
// key, and once that key is held the granted answer names it as the source of its rule.
TEST(AccessRules, NetworkAccessNamesItsRuleOrTheKeyForIt) {
    Dictionary entitlements = scrivloLike();
    auto rules = rulesForEntitlements(entitlements, kWhere);
    auto connect = answerNetwork(rules, entitlements, kWhere, NetworkAccess::kConnectTCP, 443);
    EXPECT_FALSE(connect.allowed());
    ASSERT_TRUE(connect.suggestion);
    EXPECT_EQ(connect.suggestion->key, kPrefix + "network.client");
    auto bind = answerNetwork(rules, entitlements, kWhere, NetworkAccess::kBindTCP, 8080);
    ASSERT_TRUE(bind.suggestion);
    EXPECT_EQ(bind.suggestion->key, kPrefix + "network.server");
    entitlements[kPrefix + "network.client"] = Value(true);
    // Rules are built from the entitlements as they stand at the call, so they have to be built
    // again after a key is added.
    rules = rulesForEntitlements(entitlements, kWhere);
    auto granted = answerNetwork(rules, entitlements, kWhere, NetworkAccess::kConnectTCP, 443);
    // The rule is reached through a pointer on the next line, so a refusal must end the test
    // first.
    ASSERT_TRUE(granted.allowed());
    EXPECT_EQ(granted.rule->entitlement, kPrefix + "network.client");
}

// Covers UDP with no network key, then with the client key alone, where the port decides whether
// the client key is enough.
TEST(AccessRules, UDPIsAnsweredFromTheRulesOfTheSameKeysAsTCP) {
    Dictionary entitlements = scrivloLike();
    auto none = rulesForEntitlements(entitlements, kWhere);
    auto send = answerNetwork(none, entitlements, kWhere, NetworkAccess::kSendUDP, 53);
    ASSERT_TRUE(send.suggestion);
    EXPECT_EQ(send.suggestion->key, kPrefix + "network.client");
    entitlements[kPrefix + "network.client"] = Value(true);
    auto client = rulesForEntitlements(entitlements, kWhere);
    struct Case {
        NetworkAccess access;
        std::uint16_t port;
        // Either this or key is filled in a case, and the loop picks its checks by whether this
        // one is empty.
        std::string granter;  // the rule's key, or "" when not granted
        std::string key;      // then the key that would grant it
    };
    // Binding port 0 lets the kernel choose the port, as a UDP client does, so the client key
    // covers it. Port 5353 is a chosen port and needs network.server. TCP has no such allowance:
    // binding port 0 there needs network.server too.
    const std::vector<Case> cases = {
        {NetworkAccess::kSendUDP, 53, kPrefix + "network.client", ""},
        {NetworkAccess::kBindUDP, 0, kPrefix + "network.client", ""},
        {NetworkAccess::kBindUDP, 5353, "", kPrefix + "network.server"},
        {NetworkAccess::kBindTCP, 0, "", kPrefix + "network.server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(networkAccessText(c.access) + " " + std::to_string(c.port));
        auto answer = answerNetwork(client, entitlements, kWhere, c.access, c.port);
        if (!c.granter.empty()) {
            ASSERT_TRUE(answer.allowed());
            EXPECT_EQ(answer.rule->entitlement, c.granter);
        } else {
            EXPECT_FALSE(answer.allowed());
            ASSERT_TRUE(answer.suggestion);
            EXPECT_EQ(answer.suggestion->key, c.key);
        }
    }
}

// The same rules are asked under different Landlock ABIs, given as the last argument of
// answerPath. The second half checks the notes newerRightsNotes writes about UNIX sockets and UDP
// for a set of rules and an ABI.
TEST(AccessRules, UnixSocketsAndUDPHoldAsTheKernelsABIAllows) {
    const auto entitlements = scrivloLike();
    const auto placed = placedAsWritten(rulesForEntitlements(entitlements, kWhere).fileSystem);
    const std::string socket = kWhere.containerPath + "/Data/agent.sock";
    EXPECT_TRUE(answerPath(placed, entitlements, kWhere, socket, false, kConnectUnixSocket, 9).allowed());
    // Below ABI 9 the application gets no UNIX socket: the Data rule's connect gives nothing.
    auto old = answerPath(placed, entitlements, kWhere, socket, false, kConnectUnixSocket | kFileRead, 8);
    EXPECT_FALSE(old.allowed());
    // The file rights of the Data rule stay and only connect drops out, so the refusal is due to
    // connect alone, though the read asked for with it is granted.
    EXPECT_EQ(accessText(old.granted), "read, write, make, remove");
    // No key can raise the kernel's ABI, so the answer has to give the reason and offer nothing to
    // sign with.
    EXPECT_FALSE(old.suggestion);
    EXPECT_NE(old.noKey.find("ABI 8 is below 9"), std::string::npos) << old.noKey;

    // Builds the rules of the base profile plus the named keys, given without the common prefix.
    // An empty list gives the profile with no network key.
    auto with = [](std::initializer_list<const char*> keys) {
        Dictionary held = scrivloLike();
        for (const char* key : keys) held[kPrefix + key] = Value(true);
        return rulesForEntitlements(held, kWhere);
    };
    // Expected from ABI 9 on, whatever network keys are held.
    const std::string unix9 = "unix sockets: connecting by path only where a rule shows \"connect\" (com.zarvo.security.veyla); no entitlement "
                              "opens others; below ABI 9 socket(2) makes none";
    const std::string unix8 = "unix sockets: none from socket(2) on ABI 8 (Landlock decides pathname sockets from ABI 9): \"connect\" grants "
                              "nothing here";
    // Turns on the client key and not on the ABI: the server key alone gets this note on ABI 8,
    // and no key at all gets it on ABI 10.
    const std::string noUDP = "udp: no UDP socket from socket(2) on any ABI (com.zarvo.security.network.client grants them)";
    struct Case {
        const char* name;
        SandboxRules rules;
        int abi;
        // Compared as a whole, so the order counts: the note on UNIX sockets first, then the one
        // on UDP.
        std::vector<std::string> notes;
    };
    // The client key is what brings UDP sockets. Adding the server key changes only the words on
    // binding, from port 0 to any port. On ABI 9 the same client rules read as unrestricted, since
    // Landlock limits UDP only from ABI 10.
    const std::vector<Case> cases = {
        {"client", with({"network.client"}), 10,
         {unix9, "udp: as the udp rules say: sending to any port (com.zarvo.security.network.client), binding port 0 only "
                 "(com.zarvo.security.network.server binds any); below ABI 10 any port for both"}},
        {"client and server", with({"network.client", "network.server"}), 10,
         {unix9, "udp: as the udp rules say: sending to any port (com.zarvo.security.network.client), binding any port "
                 "(com.zarvo.security.network.server); below ABI 10 any port for both"}},
        {"client on ABI 9", with({"network.client"}), 9,
         {unix9, "udp: not restricted on ABI 9 (Landlock restricts UDP from ABI 10): sending to and binding any port"}},
        {"server alone on ABI 8", with({"network.server"}), 8, {unix8, noUDP}},
        {"no network", with({}), 10, {unix9, noUDP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newerRightsNotes(c.rules, c.abi), c.notes);
    }
}

}  // namespace
