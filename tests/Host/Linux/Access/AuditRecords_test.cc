// Audit records of Landlock denials: lines captured from this kernel (landlock-records.txt: a
// program confined through veyla-run as /tmp/acc/home's com.example.Reader, denied a home file, a
// file whose path holds a blank, a TCP connection, making and removing in the home) parsed, put
// together into denials and explained in the profile's words.
#include <gtest/gtest.h>

#include "Linux/Access/AuditRecords.h"
#include "Linux/Access/Denials.h"
#include "support/TestSupport.h"

namespace {

using namespace veyla;
using namespace veyla::access;

// Parses the capture line by line and hands back the records in file order. A blank line would
// fail the test, because parseAuditLine gives no record for an empty string.
std::vector<AuditRecord> capturedRecords() {
    std::vector<AuditRecord> records;
    std::string text = testsupport::readFile(ACCESS_RECORDS_PATH);
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        auto record = parseAuditLine(std::string_view(text).substr(start, end - start));
        // EXPECT and not ASSERT, because the function returns a value and a fatal assertion can
        // only be used where the return type is void.
        EXPECT_TRUE(record) << text.substr(start, end - start);
        if (record) records.push_back(*record);
        // On a last line without a newline, end is npos and end + 1 would wrap to 0, starting the
        // file over without end; the size of the text ends the loop instead.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return records;
}

// Holds copies of what the callback was given, so the tests can look at them after the assembler
// is gone. The domain is empty when the assembler passed a null pointer.
struct Seen {
    LandlockDenial denial;
    std::optional<LandlockDomain> domain;
};

// Feeds the records to a DenialAssembler and collects what it reports. With endRecords the
// end-of-event records mark an event as whole; without them they are dropped, and a record with a
// later serial has to do it.
std::vector<Seen> assemble(const std::vector<AuditRecord>& records, bool endRecords = true) {
    std::vector<Seen> seen;
    DenialAssembler assembler([&](const LandlockDenial& denial, const LandlockDomain* domain) {
        seen.push_back({denial, domain ? std::optional(*domain) : std::nullopt});
    });
    for (const auto& record : records) {
        if (!endRecords && record.type == kAuditEndOfEvent) continue;
        // Comes before add, so that events with smaller serials are reported before the new one
        // starts. Records that share a serial stay together, since only what lies before it is
        // flushed.
        if (!endRecords) assembler.flushBefore(record.serial);
        assembler.add(record);
    }
    // Without end records the last event has no later one to complete it, so it would be lost
    // without this call.
    assembler.flush();
    return seen;
}

// The same record is written in the forms the kernel log and the audit daemon use, and each must
// give the same type, time, serial and fields. Lines that are not whole records must give none.
TEST(AuditRecords, EveryFormOfARecordLineIsRead) {
    const std::string fields = "domain=151634a0d blockers=fs.read_file path=\"/etc/hostname\" dev=\"vda\" ino=733";
    struct Case {
        std::string line;
        int type;  // 0: no record
    };
    // The type may stand as a number, a name or UNKNOWN[1423], with or without msg=, and after a
    // kernel log prefix. Byte 0x1d starts the enriched part, which is not kept. The refused lines
    // lack a stamp, lack milliseconds, have a serial that is no number, or name a type that is not
    // known.
    const std::vector<Case> cases = {
        {"type=1423 audit(1798883980.664:3): " + fields, 1423},
        {"type=LANDLOCK_ACCESS msg=audit(1798883980.664:3): " + fields, 1423},
        {"type=UNKNOWN[1423] msg=audit(1798883980.664:3): " + fields, 1423},
        {"[  12.5] audit: type=1423 audit(1798883980.664:3): " + fields, 1423},
        {"type=LANDLOCK_ACCESS msg=audit(1798883980.664:3): " + fields + "\x1d" + "UID=\"root\"", 1423},
        {"type=SYSCALL msg=audit(1798883980.664:3): arch=c000003e syscall=257 pid=1", 1300},
        {"", 0},
        {"type=1423", 0},
        {"type=1423 audit(1798883980:3): x=1", 0},
        {"type=1423 audit(1798883980.664:x): x=1", 0},
        {"type=NOT_A_TYPE msg=audit(1798883980.664:3): x=1", 0},
        {"hello world", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto record = parseAuditLine(c.line);
        // Checks both directions at once: a good line must give a record and a bad one must not.
        ASSERT_EQ(record.has_value(), c.type != 0);
        if (!record) continue;
        EXPECT_EQ(record->type, c.type);
        // The stamp 1798883980.664:3 splits into seconds, milliseconds and the serial that ties
        // the records of one event together.
        EXPECT_EQ(record->seconds, 1798883980);
        EXPECT_EQ(record->milliseconds, 664);
        EXPECT_EQ(record->serial, 3u);
        // The SYSCALL line has fields of its own, so only the Landlock lines are compared with the
        // shared string.
        if (c.type == 1423) {
            EXPECT_EQ(record->fields, fields) << "the enriched part is cut";
        }
    }
}

// The last argument of auditField asks for hex to be undone. It is the caller's choice, because a
// bare value does not show whether it is text in hex or a plain number.
TEST(AuditRecords, FieldsAreReadQuotedBareOrInHex) {
    // The audit system writes a string bare in hex when it holds a blank or another special
    // character, as this path does, and in quotes otherwise.
    const std::string fields = "domain=151634a0d blockers=fs.read_file path=2F746D702F6163632F686F6D652F6120622F66 dev=\"vda\" ino=10953893 "
                               "comm=\"a=b\" key=(null) exe=\"/usr/bin/x y\"";
    EXPECT_EQ(auditField(fields, "path", true), "/tmp/acc/home/a b/f");
    EXPECT_EQ(auditField(fields, "path"), "2F746D702F6163632F686F6D652F6120622F66");
    // Asking for hex leaves a quoted value as it is, and likewise the bare (null) below, which is
    // not hex.
    EXPECT_EQ(auditField(fields, "dev", true), "vda");
    // These eight digits would also pass as hex, which is why a number must be read without asking
    // for it.
    EXPECT_EQ(auditField(fields, "ino"), "10953893");
    // The equals sign inside the quotes belongs to the value and does not begin another field.
    EXPECT_EQ(auditField(fields, "comm"), "a=b");
    EXPECT_EQ(auditField(fields, "key", true), "(null)");
    EXPECT_EQ(auditField(fields, "exe"), "/usr/bin/x y");
    EXPECT_EQ(auditField(fields, "blockers"), "fs.read_file");
    // A field that is not there gives nullopt, which keeps it apart from one that is empty.
    EXPECT_EQ(auditField(fields, "missing"), std::nullopt);
    EXPECT_EQ(auditField("", "path"), std::nullopt);
    // With no closing quote the value runs to the end of the text.
    EXPECT_EQ(auditField("path=\"/unterminated", "path"), "/unterminated");
}

// Runs the whole capture through the assembler. The SYSCALL record of an event gives the task, the
// domain's allocation record gives the creator, and the two can be different processes.
TEST(AuditRecords, TheCapturedEventsBecomeTheirDenialsWithDomainAndTask) {
    auto seen = assemble(capturedRecords());
    // Stops the test on another count, since the code below indexes the denials by position.
    ASSERT_EQ(seen.size(), 7u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.denial.domain, "151634a0d");
        ASSERT_TRUE(s.domain) << "the allocation of the first event serves every later one";
        EXPECT_EQ(s.domain->creatorPid, 30633);
        EXPECT_EQ(s.domain->creatorUid, 0u);
        EXPECT_EQ(s.domain->creatorExe, "/work/wt-access/build/Host/Tools/veyla-run/veyla-run");
    }
    struct Expected {
        std::vector<std::string> blockers;
        std::string path;
        pid_t task;
        std::string command;
    };
    // In the order of the capture. Making and removing are denied on the folder, so the path is
    // /tmp/acc/home and not the file concerned. The TCP denial has no path; its address and port
    // are checked after the loop.
    const std::vector<Expected> expected = {
        {{"fs.write_file", "fs.read_file"}, "/dev/tty", 30633, "Reader"},
        {{"fs.read_file"}, "/tmp/acc/home/private-note.txt", 30634, "cat"},
        {{"net.connect_tcp"}, "", 30633, "Reader"},
        {{"fs.make_reg"}, "/tmp/acc/home", 30633, "Reader"},
        {{"fs.read_file"}, "/tmp/acc/home/a b/f", 30635, "cat"},
        {{"fs.read_file"}, "/tmp/acc/home/private-note.txt", 30636, "cat"},
        {{"fs.remove_file"}, "/tmp/acc/home", 30637, "rm"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].denial.blockers, expected[i].blockers);
        EXPECT_EQ(seen[i].denial.path, expected[i].path);
        EXPECT_EQ(seen[i].denial.taskPid, expected[i].task) << "the task is the SYSCALL record's, a child of the creator";
        EXPECT_EQ(seen[i].denial.taskCommand, expected[i].command);
    }
    EXPECT_EQ(seen[2].denial.address, "127.0.0.1");
    EXPECT_EQ(seen[2].denial.port, 9);
    EXPECT_EQ(seen[1].denial.inode, "10953585");
    EXPECT_EQ(seen[1].denial.seconds, 1798883980);
}

// Assembles the capture again without end records and must get the same seven denials, then
// without domain records to see what is left when the creator is not known.
TEST(AuditRecords, EventsWithoutEndRecordsAreWholeOnceALaterOneBegins) {
    // The audit daemon's log keeps no EOE records.
    auto seen = assemble(capturedRecords(), false);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[1].denial.taskPid, 30634);
    EXPECT_EQ(seen[6].denial.taskCommand, "rm");
    // A denial whose domain was allocated before the records began has no creator.
    auto records = capturedRecords();
    // Takes away the records that announce a domain, as if reading had begun after it was
    // allocated. The seven denials must still be reported, with a null domain.
    std::erase_if(records, [](const AuditRecord& r) { return r.type == kAuditLandlockDomain; });
    auto orphan = assemble(records);
    ASSERT_EQ(orphan.size(), 7u);
    EXPECT_FALSE(orphan[0].domain);
}

// The application of the captured records: a bundle with the Veyla entitlement alone.
const sandbox::ProfileLocations kReader{"/tmp/acc/home", "/tmp/acc/home/Library/Containers/com.example.Reader",
                                        "/tmp/acc/home/Applications/Reader.app"};

// The Veyla key plus the keys given, each set to true. Unlike the prefixed helpers for path rules,
// it takes full key names.
Dictionary veylaEntitlements(std::initializer_list<const char*> more = {}) {
    Dictionary entitlements;
    entitlements["com.zarvo.security.veyla"] = Value(true);
    for (const char* key : more) entitlements[key] = Value(true);
    return entitlements;
}

// Explains each captured denial from the denial, the entitlements held and the locations: the
// rights in the profile's words, the object, and the key to add or the reason there is none.
TEST(Denials, EachCapturedDenialIsSaidInTheProfilesWordsWithTheKeyThatWouldAllowIt) {
    auto seen = assemble(capturedRecords());
    ASSERT_EQ(seen.size(), 7u);
    struct Expected {
        std::vector<std::string> words;
        std::string object;
        std::string key;  // "" when none would
        std::string value;  // or, without a key, a part of why none would
    };
    const std::string relative = "com.zarvo.security.temporary-exception.files.home-relative-path.read-only";
    // The captured home is /tmp/acc/home, so the value for /tmp/acc/home/a b/f is "/a b/f", with
    // the blank already decoded. The network key needs no value. For /dev/tty and for changes
    // directly in the home no key is offered, and the reason must mention the text given in its
    // place.
    const std::vector<Expected> expected = {
        {{"write", "read"}, "/dev/tty", "", "device"},
        {{"read"}, "/tmp/acc/home/private-note.txt", relative, "/private-note.txt"},
        {{"connect"}, "127.0.0.1 port 9", "com.zarvo.security.network.client", ""},
        {{"make"}, "in the folder /tmp/acc/home", "", "the home itself"},
        {{"read"}, "/tmp/acc/home/a b/f", relative, "/a b/f"},
        {{"read"}, "/tmp/acc/home/private-note.txt", relative, "/private-note.txt"},
        {{"remove"}, "in the folder /tmp/acc/home", "", "the home itself"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto explanation = explainDenial(seen[i].denial, veylaEntitlements(), kReader);
        EXPECT_EQ(explanation.words, expected[i].words);
        EXPECT_EQ(explanation.object, expected[i].object);
        if (expected[i].key.empty()) {
            EXPECT_FALSE(explanation.suggestion);
            // Only a part of the reason is looked for, so its wording can change around that part.
            EXPECT_NE(explanation.noKey.find(expected[i].value), std::string::npos) << explanation.noKey;
        } else {
            ASSERT_TRUE(explanation.suggestion) << explanation.noKey;
            EXPECT_EQ(explanation.suggestion->key, expected[i].key);
            EXPECT_EQ(explanation.suggestion->value, expected[i].value);
        }
    }
    // Signed with the key now, the application is granted what was denied: said so, not a key.
    auto connect = explainDenial(seen[2].denial, veylaEntitlements({"com.zarvo.security.network.client"}), kReader);
    EXPECT_FALSE(connect.suggestion);
    EXPECT_NE(connect.noKey.find("grants it now"), std::string::npos) << connect.noKey;
}

// Sends one record per case through the parser, the assembler and explainDenial, to cover rights
// the capture does not show.
TEST(Denials, RightsNoEntitlementGrantsSayWhy) {
    // Lines captured on the test machine for the other rights (../shared/landlock.md).
    struct Case {
        // Only the part after the audit stamp; the loop puts the stamp in front.
        std::string fields;
        std::vector<std::string> words;
        std::string key;     // the key that would allow it
        std::string reason;  // or a part of why none would
        // Null means the application holds the Veyla key alone.
        const char* held = nullptr;  // a key the application holds
    };
    const char* client = "com.zarvo.security.network.client";
    // The port in src decides a UDP bind: 0 is within the client key, 5582 needs the server key,
    // and with the client key held the first is said to be granted now. A socket in the
    // application's own Data folder is granted already, while one under /srv has no key. make_reg
    // with refer becomes "make" and "remove" in one denial. A right that is not known is shown
    // under its own name, so it is not lost.
    const std::vector<Case> cases = {
        {"domain=15137f0f0 blockers=net.bind_tcp saddr=127.0.0.1 src=5580", {"bind"}, "com.zarvo.security.network.server", ""},
        {"domain=15137f0f0 blockers=net.bind_udp saddr=127.0.0.1 src=5582", {"bind"}, "com.zarvo.security.network.server", ""},
        {"domain=15137f0f0 blockers=net.bind_udp saddr=0.0.0.0 src=0", {"bind"}, "com.zarvo.security.network.client", ""},
        {"domain=15137f0f0 blockers=net.connect_send_udp daddr=::1 dest=5583", {"connect"}, "com.zarvo.security.network.client", ""},
        // A client's UDP rules: sending anywhere and the automatic bind are its own; another port is a server's.
        {"domain=15137f0f0 blockers=net.bind_udp saddr=127.0.0.1 src=5582", {"bind"}, "com.zarvo.security.network.server", "", client},
        {"domain=15137f0f0 blockers=net.bind_udp saddr=0.0.0.0 src=0", {"bind"}, "", "grants it now", client},
        {"domain=15137f0f0 blockers=net.connect_send_udp daddr=::1 dest=5583", {"connect"}, "", "grants it now", client},
        {"domain=15137f0f0 blockers=fs.resolve_unix path=\"/tmp/acc/home/Library/Containers/com.example.Reader/Data/s.sock\" dev=\"vda\" "
         "ino=7",
         {"connect"}, "", "grants it now"},
        {"domain=15137f0f0 blockers=fs.make_reg,fs.refer path=\"/srv/demo/w2\" dev=\"vda\" ino=10969517", {"make", "remove"},
         "com.zarvo.security.temporary-exception.files.absolute-path.read-write", ""},
        {"domain=15137f0f0 blockers=fs.resolve_unix path=\"/srv/demo/srv.sock\" dev=\"vda\" ino=10969866", {"connect"}, "", "UNIX socket"},
        {"domain=15137f0f0 blockers=scope.abstract_unix_socket path=006C6C70726F62652D616273", {"connect"}, "", "abstract sockets"},
        {"domain=15137f0f0 blockers=scope.signal opid=9361 ocomm=\"demo\"", {"signal"}, "", "signals"},
        {"domain=15137f0f0 blockers=ptrace opid=9361 ocomm=\"demo\"", {"trace"}, "", "tracing"},
        {"domain=15137f0f0 blockers=fs.change_topology path=\"/srv/demo/w1\" dev=\"vda\" ino=10969516", {"mount"}, "", "mount"},
        {"domain=15137f0fe blockers=fs.ioctl_dev path=\"/dev/null\" dev=\"devtmpfs\" ino=3 ioctlcmd=0x541b", {"ioctl"}, "", "device ioctls"},
        {"domain=15137f0f0 blockers=fs.execute path=\"/tmp/acc/home/tool\" dev=\"vda\" ino=5", {"execute"}, "", "execute"},
        {"domain=15137f0f0 blockers=fs.future_right path=\"/tmp/x\" dev=\"vda\" ino=5", {"fs.future_right"}, "", "does not know"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        // parseAuditText is given the record type separately, so the text starts at the stamp with
        // no type= in front.
        auto record = parseAuditText(kAuditLandlockAccess, "audit(1798880555.552:54): " + c.fields);
        ASSERT_TRUE(record);
        std::vector<LandlockDenial> denials;
        DenialAssembler assembler([&](const LandlockDenial& d, const LandlockDomain*) { denials.push_back(d); });
        assembler.add(*record);
        // A single record has neither an end record nor a successor, so the denial comes out only
        // when flushed.
        assembler.flush();
        // Several blockers in one record still make one denial.
        ASSERT_EQ(denials.size(), 1u);
        // A null held must not reach the list, where it would be turned into a string key.
        auto explanation = explainDenial(denials[0], c.held ? veylaEntitlements({c.held}) : veylaEntitlements(), kReader);
        EXPECT_EQ(explanation.words, c.words);
        if (!c.key.empty()) {
            ASSERT_TRUE(explanation.suggestion) << explanation.noKey;
            EXPECT_EQ(explanation.suggestion->key, c.key);
        } else {
            EXPECT_FALSE(explanation.suggestion);
            EXPECT_NE(explanation.noKey.find(c.reason), std::string::npos) << explanation.noKey;
        }
    }
}

}  // namespace
