// Listing, walking, copying and removing trees by descriptor: links never followed at any level,
// special files, owners and modes by policy, bounds, deep trees, and trees that change under a walk.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "Foundation/FileTree.h"
#include "support/TestSupport.h"
#include "support/TmpfsMount.h"
#include "support/Unprivileged.h"

namespace {

using namespace veyla;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// The owner the root runs give to items, so that they belong neither to root nor to uid 1, which
// the given-owner case uses. The three expected owners in that test then differ from one another.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link is described itself and not its target. When the path cannot be examined
// the check fails but the function still returns, with a zeroed struct.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Uses EXPECT_TRUE because gtest's ASSERT_ macros return without a value and so cannot stand in a
// function that returns something. The path is named in the failure since many tests open several
// folders.
OpenFolder openFolder(const std::string& path) {
    auto folder = OpenFolder::open(path);
    EXPECT_TRUE(folder) << path << ": " << folder.error().localizedDescription;
    return std::move(*folder);
}

// Every item below top as relative path -> what it is ("file:content", "folder", "link:target",
// "fifo"), read without following links.
std::map<std::string, std::string> treeOf(const std::string& top) {
    std::map<std::string, std::string> items;
    // Built with default options, this iterator does not enter folders reached through links. A
    // link to outside therefore shows up as one "link:" item, and outside's own files never appear
    // under it.
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        // Worked out from the text of the two paths alone, so no link is resolved on the way and
        // "a/up" stays "a/up" instead of becoming a path into outside.
        std::string relative = it->path().lexically_relative(top).string();
        auto status = it->symlink_status();
        if (fs::is_symlink(status)) items[relative] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status)) items[relative] = "folder";
        else if (fs::is_fifo(status)) items[relative] = "fifo";
        else items[relative] = "file:" + readFile(it->path());
    }
    return items;
}

// A chain of depth folders named "d" below top, made by descriptor (its path is far beyond PATH_MAX),
// with a link at the bottom to outside (a folder of the test's own: a walk that wrongly followed it
// must do no harm beyond the test).
void makeChain(const std::string& top, int depth, const std::string& outside) {
    // Holds the folder reached so far. The steps go by descriptor and the one-letter name "d", so
    // the kernel is never handed a long path. An ASSERT here returns from this helper only, not
    // from the test that called it.
    FileDescriptor fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd.get(), "d", 0755), 0);
        // The openat on the right runs while fd still holds the parent. The assignment then puts
        // the new folder in its place, which keeps the number of open descriptors from growing
        // with the depth.
        fd = FileDescriptor(openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
    }
    // The link and the file sit beside each other in the last folder, one level below the depth
    // count: with a depth of 200 they are at level 201.
    ASSERT_EQ(symlinkat(outside.c_str(), fd.get(), "out-link"), 0);
    FileDescriptor file(openat(fd.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_EQ(write(file.get(), "deep", 4), 4);
}

// Runs body as nobody when this runs as root (so that modes apply); the test fails with the message
// body returns when it is not empty.
void asUnprivileged(const std::function<std::string()>& body) { EXPECT_EQ(testsupport::runUnprivileged(body), ""); }

// Gives each test a fresh tree below top, with outside as its sibling in the same temporary
// folder. Nothing inside top leads to outside except the links, so seeing outside's contents in a
// walk or copy of top means that a link was followed.
class FileTreeTest : public ::testing::Test {
protected:
    // Run by gtest before each test and called once more by the test that removes someone else's
    // folder, after top is gone. outside still exists at that second call, which
    // create_directories accepts. A change to the items made here has to be matched in
    // expectedTree().
    void SetUp() override {
        // top/               outside/secret
        //   a/b/deep           (linked from inside at three levels)
        //   a/up -> outside    top/out -> outside   a/b/file-out -> outside/secret
        //   a/fifo  plain (setuid, 4755)
        top = dir / "top";
        fs::create_directories(top + "/a/b");
        fs::create_directories(dir / "outside/inner");
        writeFile(dir / "outside/secret", "secret");
        writeFile(top + "/a/b/deep", "deep");
        writeFile(top + "/plain", "plain");
        // The mode comes after the content because Linux clears the set-user-id bit when an
        // unprivileged process writes to a file. chmod also ignores the umask, so the mode is
        // 04755 whoever runs the test.
        chmod((top + "/plain").c_str(), 04755);
        symlink((dir / "outside").c_str(), (top + "/out").c_str());
        symlink((dir / "outside").c_str(), (top + "/a/up").c_str());
        symlink((dir / "outside/secret").c_str(), (top + "/a/b/file-out").c_str());
        // Opening a FIFO for reading blocks until a writer comes, so code that opened this entry
        // like a plain file would hang instead of failing. Tests whose copy is to succeed skip it
        // by policy or remove it first.
        mkfifo((top + "/a/fifo").c_str(), 0640);
    }

    // In the form treeOf() gives, so the same map describes top and a faithful copy of it: the
    // links have absolute targets, which stay the same in a copy. Tests erase or replace entries
    // for what their policy changes.
    std::map<std::string, std::string> expectedTree() const {
        return {{"a", "folder"},
                {"a/b", "folder"},
                {"a/b/deep", "file:deep"},
                {"a/b/file-out", "link:" + (dir / "outside/secret")},
                {"a/fifo", "fifo"},
                {"a/up", "link:" + (dir / "outside")},
                {"out", "link:" + (dir / "outside")},
                {"plain", "file:plain"}};
    }

    // Holds top, outside and whatever else a test makes. Many tests open this folder rather than
    // top, because copies are made next to top and removing top itself changes its parent.
    testsupport::TempDir dir;
    std::string top;
};

// Covers three things in turn: the types a listing reports, the independence of several listings
// of one folder, and the bound and errors of a listing.
TEST_F(FileTreeTest, ListingGivesEachEntryWithItsType) {
    auto entries = listFolder(top + "/a");
    ASSERT_TRUE(entries) << entries.error().localizedDescription;
    std::map<std::string, FileType> types;
    // Keyed by name because a folder's entries come in no fixed order. The size of 3 below also
    // shows that "." and ".." are not passed on.
    for (const auto& entry : *entries) types[entry.name] = entry.type;
    ASSERT_EQ(types.size(), 3u);
    // The listing's own type where the file system gives one, never the link's target.
    for (auto [name, type] : {std::pair{"b", FileType::folder}, {"up", FileType::link}, {"fifo", FileType::fifo}}) {
        ASSERT_TRUE(types.count(name)) << name;
        // A file system may leave the type out of its directory entries, so unknown is accepted
        // here. A type that is given has to be right, which for "up" means link and not folder.
        if (types[name] != FileType::unknown) {
            EXPECT_EQ(types[name], type) << name;
        }
    }
    EXPECT_EQ(fileTypeOf(statOf(top + "/a/up").st_mode), FileType::link);

    // Each listing reads through a description of its own: a second one, or one from a search-only
    // descriptor, sees everything again, and a stream read halfway leaves the folder's position alone.
    auto folder = openFolder(top + "/a");
    // An empty name opens the folder itself once more. The listings below show that such a
    // descriptor can still serve as the starting point for one.
    auto searchOnly = folder.openFolder("", true);
    ASSERT_TRUE(searchOnly);
    auto stream = FolderStream::open(folder);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->next());
    // folder stands in the list twice on purpose: if a listing moved the position of the
    // descriptor it was given, the second would come back empty. The stream opened above is still
    // part way through meanwhile.
    for (const OpenFolder* from : {&folder, &folder, &*searchOnly}) {
        auto again = listFolder(*from);
        ASSERT_TRUE(again) << again.error().localizedDescription;
        EXPECT_EQ(again->size(), 3u);
    }
    std::size_t rest = 0;
    // Two ways out: the loop condition ends it on an error, the break at the end of the folder,
    // where next() succeeds with an empty value. One of the three entries was read above, so 2 are
    // left.
    while (auto next = stream->next()) {
        if (!*next) break;
        ++rest;
    }
    EXPECT_EQ(rest, 2u);

    // A listing stops as soon as it passes its bound.
    auto bounded = listFolder(folder, 2);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().code, E2BIG);
    EXPECT_EQ(bounded.error().localizedDescription, top + "/a holds more than 2 items");
    // The bound is inclusive: three items pass a bound of 3 and fail a bound of 2.
    EXPECT_TRUE(listFolder(folder, 3));

    auto missing = listFolder(top + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    auto notFolder = listFolder(top + "/plain");
    ASSERT_FALSE(notFolder);
    EXPECT_EQ(notFolder.error().code, ENOTDIR);
}

// A duplicate stream reads from the start whatever was read before, is close-on-exec, and needs
// only read permission on the folder, where a reopening needs search permission too.
TEST_F(FileTreeTest, ADuplicateStreamReadsAFolderFromItsStartWithReadPermissionOnly) {
    auto folder = openFolder(top + "/a");
    auto first = FolderStream::duplicate(folder);
    ASSERT_TRUE(first) << first.error().localizedDescription;
    ASSERT_TRUE(first->next());
    auto second = FolderStream::duplicate(folder);
    ASSERT_TRUE(second);
    // A number of its own and the close-on-exec flag both need checking, since a plain dup() would
    // give a new descriptor without that flag.
    EXPECT_NE(second->fd(), folder.fd());
    EXPECT_TRUE(fcntl(second->fd(), F_GETFD) & FD_CLOEXEC);
    auto all = second->readToEnd();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);

    // This folder gets mode 0444, read without search, while its parents get 0755 so that another
    // user can reach it. Root passes such permission checks, hence the body run without privilege.
    const std::string readOnly = top + "/a/b";
    chmod(dir.path().c_str(), 0755);
    chmod(top.c_str(), 0755);
    chmod((top + "/a").c_str(), 0755);
    chmod(readOnly.c_str(), 0444);
    asUnprivileged([&]() -> std::string {
        auto opened = OpenFolder::open(readOnly);
        if (!opened) return "cannot open: " + opened.error().localizedDescription;
        if (FolderStream::open(*opened)) return "a reopening listed a folder it may not search";
        auto stream = FolderStream::duplicate(*opened);
        if (!stream) return "no duplicate: " + stream.error().localizedDescription;
        auto names = stream->readToEnd();
        // The two names are deep and file-out. Getting them takes read permission alone; examining
        // them would need the search permission that is missing here.
        if (!names || names->size() != 2) return "the duplicate did not list the folder";
        return "";
    });
    // Search permission is put back so that a run without root can enter the folder again when the
    // tree is cleaned up.
    chmod(readOnly.c_str(), 0755);
}

TEST_F(FileTreeTest, AWalkSeesLinksAsLinksAtEveryLevelAndNeverEntersThem) {
    auto folder = openFolder(top);
    std::vector<std::pair<std::string, std::size_t>> seen;
    std::vector<std::string> left;
    WalkHooks hooks;
    hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
        // The path is copied into a string of its own because the list outlives the call that the
        // entry was passed to.
        seen.emplace_back(std::string(entry.relative), entry.depth);
        // The entry is examined in the folder that holds it, not looked up from the top.
        struct stat st {};
        EXPECT_EQ(fstatat(entry.folder, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        // The same inode number shows that the status belongs to this very entry. For a link it is
        // the link's own, since the lookup above does not follow it.
        EXPECT_EQ(st.st_ino, entry.status.st_ino);
        return WalkStep::proceed;
    };
    hooks.leave = [&](const TreeEntry& entry, int) -> Status {
        left.emplace_back(entry.relative);
        return {};
    };
    FileTreeOptions options;
    options.sorted = true;
    ASSERT_TRUE(walkTree(folder, options, hooks));
    // The top folder is not reported; its children have depth 1. A folder comes before its
    // contents, and siblings come in name order. Nothing stands below "a/up" or "out", as links
    // are not entered.
    std::vector<std::pair<std::string, std::size_t>> expected = {{"a", 1},     {"a/b", 2}, {"a/b/deep", 3}, {"a/b/file-out", 3},
                                                                 {"a/fifo", 2}, {"a/up", 2}, {"out", 1},    {"plain", 1}};
    EXPECT_EQ(seen, expected);
    // Leaving happens after a folder's contents are done, so the inner "a/b" comes before "a".
    // Links and files are visited but never left.
    EXPECT_EQ(left, (std::vector<std::string>{"a/b", "a"}));
}

// Runs a table of options and answers over the same tree. Sorting makes the number of visits
// before each stop predictable, because "a" is then the first entry.
TEST_F(FileTreeTest, AWalkKeepsToItsBoundsAndStopsWhenAsked) {
    auto folder = openFolder(top);
    struct Case {
        const char* name;
        FileTreeOptions options;
        WalkStep onA;
        long code;  // 0: succeeds
        const char* text;
        std::size_t visited;
    };
    FileTreeOptions shallow;
    shallow.sorted = true;
    // With a limit of 1, "a" itself is still visited at depth 1. The failure comes when it would
    // be entered, which gives one visit and an error that names top/a.
    shallow.maxDepth = 1;
    // Entries are counted as their folder is listed: a's three go past a bound of 3 before any of
    // them is visited, and the top's three past a bound of 2 before anything is.
    FileTreeOptions few;
    few.sorted = true;
    few.maxEntries = 3;
    FileTreeOptions fewer = few;
    fewer.maxEntries = 2;
    // Going on after failures does not lift the bound: the walk still ends with E2BIG and nothing
    // visited.
    fewer.keepGoing = true;
    int asked = 0;
    FileTreeOptions cancelled;
    cancelled.sorted = true;
    // Asked before an entry is visited: the first two questions get false and the third true, so
    // two entries are visited. The counter is not reset, which is fine as one case alone uses this
    // hook.
    cancelled.cancelled = [&] { return ++asked > 2; };
    FileTreeOptions plain;
    plain.sorted = true;
    // In the skip case "a" is visited but not entered, which leaves "a", "out" and "plain", three
    // visits. Stopping at "a" gives one visit and counts as success, unlike cancelling, which ends
    // with ECANCELED.
    Case cases[] = {
        {"depth", shallow, WalkStep::proceed, ELOOP, "/top/a is nested more than 1 folders deep", 1},
        {"entries", few, WalkStep::proceed, E2BIG, "/top holds more than 3 items", 1},
        {"entries in one folder", fewer, WalkStep::proceed, E2BIG, "/top holds more than 2 items", 0},
        {"cancelled", cancelled, WalkStep::proceed, ECANCELED, "stopped before", 2},
        {"skip", plain, WalkStep::skip, 0, "", 3},
        {"stop", plain, WalkStep::stop, 0, "", 1},
    };
    for (auto& c : cases) {
        std::size_t visited = 0;
        WalkHooks hooks;
        hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
            ++visited;
            return entry.relative == "a" ? c.onA : WalkStep::proceed;
        };
        Status walked = walkTree(folder, c.options, hooks);
        EXPECT_EQ(visited, c.visited) << c.name;
        if (c.code == 0) {
            EXPECT_TRUE(walked) << c.name;
            continue;
        }
        ASSERT_FALSE(walked) << c.name;
        EXPECT_EQ(walked.error().code, c.code) << c.name;
        EXPECT_NE(walked.error().localizedDescription.find(c.text), std::string::npos) << c.name << ": " << walked.error().localizedDescription;
    }
}

TEST_F(FileTreeTest, AWalkThatKeepsToItsMountVisitsMountPointsWithoutEnteringThem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    testsupport::TmpfsMount other(top + "/a/tmp", "1m");
    if (!other.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    writeFile(top + "/a/tmp/inside", "x");
    // A bind mount of the same file system, which the device alone does not tell apart.
    fs::create_directories(top + "/bound");
    // Puts outside at top/bound by a mount rather than a link, so an ordinary walk may enter it
    // and find secret there.
    ASSERT_EQ(mount((dir / "outside").c_str(), (top + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0);
    auto folder = openFolder(top);
    for (bool sameMount : {false, true}) {
        std::set<std::string> seen;
        FileTreeOptions options;
        options.sameMount = sameMount;
        WalkHooks hooks;
        hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
            seen.emplace(entry.relative);
            return WalkStep::proceed;
        };
        Status walked = walkTree(folder, options, hooks);
        EXPECT_TRUE(walked) << walked.error().localizedDescription;
        // The mount points themselves are visited in both rounds. The option decides only whether
        // their contents follow, as the next two checks show.
        EXPECT_TRUE(seen.count("a/tmp") && seen.count("bound")) << sameMount;
        EXPECT_EQ(seen.count("a/tmp/inside"), sameMount ? 0u : 1u) << sameMount;
        EXPECT_EQ(seen.count("bound/secret"), sameMount ? 0u : 1u) << sameMount;
    }
    // Has to happen before the temporary folder is cleaned up, since a mount point cannot be
    // removed while something is mounted on it. MNT_DETACH works even while a descriptor or a walk
    // still refers to the mount.
    umount2((top + "/bound").c_str(), MNT_DETACH);
}

TEST_F(FileTreeTest, AFailureOnOneEntryEndsTheWalkOrIsReportedAfterTheRest) {
    auto folder = openFolder(top);
    for (bool keepGoing : {false, true}) {
        std::vector<std::string> seen;
        WalkHooks hooks;
        hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
            seen.emplace_back(entry.relative);
            // Two entries fail, so that keepGoing has more than one failure to choose from. In
            // name order "a/b" comes before "a/fifo", and both rounds have to report "a/b".
            if (entry.name == "b" || entry.name == "fifo")
                return failure(Error::posix(EIO, "refused " + std::string(entry.relative)));
            return WalkStep::proceed;
        };
        FileTreeOptions options;
        options.sorted = true;
        options.keepGoing = keepGoing;
        Status walked = walkTree(folder, options, hooks);
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error().localizedDescription, "refused a/b: Input/output error");  // the first one
        // Even when the walk goes on, the refused folder "a/b" is not entered: its deep and
        // file-out are missing from the list, while its siblings and the rest of the top follow.
        auto expected = keepGoing ? std::vector<std::string>{"a", "a/b", "a/fifo", "a/up", "out", "plain"}
                                  : std::vector<std::string>{"a", "a/b"};
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(FileTreeTest, ACopyFollowsItsPolicyForLinksSpecialFilesModesAndSizes) {
    // Ten bytes, over each size limit used below. deep has 4 bytes and is never cut, while plain
    // has 5: over a limit of 4 but not over a limit of 5.
    writeFile(top + "/a/b/log", "0123456789");
    auto from = openFolder(dir.path());
    auto to = openFolder(dir.path());
    struct Case {
        const char* name;
        CopyOptions options;
        long code;
        std::map<std::string, std::string> changes;  // against expectedTree(); "" removes an item
        mode_t plainMode;
    };
    CopyOptions plain;
    plain.specialFiles = SpecialFilePolicy::skip;
    CopyOptions harvest = plain;  // links as links, no set-id bits, the tail of a large file
    // Clears the set-user-id and set-group-id bits from the copied modes, so plain's 04755 arrives
    // as 0755. The cases without a mask keep 04755.
    harvest.modeMask = 07777 & ~(S_ISUID | S_ISGID);
    harvest.maxFileSize = 4;
    // With a limit of 4, the ten bytes "0123456789" are read from offset 6 and give "6789", and
    // "plain" from offset 1 gives "lain". keepHead below gives "0123" and "plai" instead.
    harvest.oversize = OversizePolicy::keepTail;
    harvest.cutAtOpenedSize = true;
    CopyOptions heads = plain;
    heads.links = LinkPolicy::skip;
    heads.maxFileSize = 4;
    heads.oversize = OversizePolicy::keepHead;
    CopyOptions refuseLinks;
    refuseLinks.links = LinkPolicy::refuse;
    // These options still refuse special files too. In name order "a/b/file-out" is reached before
    // "a/fifo", so the link is the first refusal and the code is ELOOP. Unsorted, the FIFO could
    // come first and give ENOTSUP.
    refuseLinks.walk.sorted = true;
    CopyOptions refuseSpecial;
    // Left at its defaults otherwise: links are copied as links, so the walk gets past
    // "a/b/file-out" and fails at the FIFO.
    refuseSpecial.walk.sorted = true;
    CopyOptions refuseLarge = plain;
    refuseLarge.maxFileSize = 5;
    refuseLarge.walk.sorted = true;
    const std::string dirOut = dir / "outside";
    Case cases[] = {
        {"plain", plain, 0, {{"a/fifo", ""}, {"a/b/log", "file:0123456789"}}, 04755},
        {"harvest", harvest, 0, {{"a/fifo", ""}, {"a/b/log", "file:6789"}, {"plain", "file:lain"}}, 0755},
        {"heads",
         heads,
         0,
         {{"a/fifo", ""}, {"a/up", ""}, {"out", ""}, {"a/b/file-out", ""}, {"a/b/log", "file:0123"}, {"plain", "file:plai"}},
         04755},
        {"refuse links", refuseLinks, ELOOP, {}, 0},
        {"refuse special files", refuseSpecial, ENOTSUP, {}, 0},
        {"refuse large files", refuseLarge, EFBIG, {}, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        std::vector<std::string> skipped;
        // Collects what the copier leaves out by policy. The list starts empty for each case, and
        // a new destination name is used each time because copyTree does not write over an
        // existing item.
        c.options.skipped = [&](const TreeEntry& entry) { skipped.emplace_back(entry.relative); };
        std::string name = "copy" + std::to_string(n++);
        Status copied = copyTree(from, "top", to, name, c.options);
        if (c.code != 0) {
            ASSERT_FALSE(copied) << c.name;
            EXPECT_EQ(copied.error().code, c.code) << c.name << ": " << copied.error().localizedDescription;
            continue;
        }
        ASSERT_TRUE(copied) << c.name << ": " << copied.error().localizedDescription;
        auto expected = expectedTree();
        for (const auto& [item, what] : c.changes) {
            if (what.empty()) expected.erase(item);
            else expected[item] = what;
        }
        EXPECT_EQ(treeOf(dir / name), expected) << c.name;
        EXPECT_EQ(statOf(dir / name + "/plain").st_mode & 07777, c.plainMode) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name + "/a/fifo"))) << c.name;
        // The successful cases walk in whatever order the folder gives, so the list is sorted
        // before it is compared.
        std::sort(skipped.begin(), skipped.end());
        auto expectedSkipped = c.options.links == LinkPolicy::skip
                                   ? std::vector<std::string>{"a/b/file-out", "a/fifo", "a/up", "out"}
                                   : std::vector<std::string>{"a/fifo"};
        EXPECT_EQ(skipped, expectedSkipped) << c.name;
    }
    // Checked after all the cases: no copy may have written through one of the links into outside.
    EXPECT_EQ(treeOf(dirOut), (std::map<std::string, std::string>{{"inner", "folder"}, {"secret", "file:secret"}}));
}

// A caller's own file copying, refusal text and write gate: the hook fills each file and the copier
// still sets its mode and removes it when the hook fails; once the gate closes, nothing in the
// destination changes any more.
TEST_F(FileTreeTest, ACopyFillsFilesByItsHookAndChangesNothingPastAClosedGate) {
    auto folder = openFolder(dir.path());
    CopyOptions options;
    options.walk.sorted = true;
    options.walk.keepGoing = true;
    options.modeMask = 0777;
    std::vector<std::string> sources;
    // Called for regular files only: the list of sources checked below has neither the links nor
    // the FIFO. The hook writes to file.out itself and takes the size from the status of the
    // opened source, so the 4-byte deep becomes "size 4".
    options.content = [&](const FileContent& file) -> Status {
        sources.push_back(file.source);
        if (file.source.ends_with("/plain")) return failure(Error::posix(EIO, "cannot fill", file.source));
        const std::string text = "size " + std::to_string(file.opened.st_size);
        if (write(file.out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return failure(Error::posix(errno, "cannot write", file.source));
        return {};
    };
    // Builds the whole error for a special file. The code stays EINVAL, while the text from
    // Error::posix is replaced, so the message ends without the system's own wording.
    options.refusal = [](const std::string& path, mode_t mode) {
        Error e = Error::posix(EINVAL, {}, path);
        e.localizedDescription = path + (S_ISFIFO(mode) ? " is a FIFO" : " is special");
        return e;
    };
    auto copied = copyTree(folder, "top", folder, "hooked", options);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, EINVAL) << "the first failure, in name order, is the FIFO's";
    EXPECT_EQ(copied.error().localizedDescription, top + "/a/fifo is a FIFO");
    // Shows that the copy went on after the FIFO's failure: plain comes later in name order and
    // was still handed to the hook, whose own failure is then not the one reported.
    EXPECT_EQ(sources, (std::vector<std::string>{top + "/a/b/deep", top + "/plain"}));
    auto expected = expectedTree();
    expected.erase("a/fifo");
    expected.erase("plain");  // its hook failed: no half copy
    expected["a/b/deep"] = "file:size 4";
    EXPECT_EQ(treeOf(dir / "hooked"), expected);
    EXPECT_EQ(statOf(dir / "hooked/a/b/deep").st_mode & 07777, statOf(top + "/a/b/deep").st_mode & 07777);

    // A gate that lets a few changes through, then closes: nothing in the destination changes but
    // inside it, before or after it closes, and going on past the refusals changes nothing either.
    for (int open : {0, 1, 3, 6, 7, 9, 1000}) {
        using Tree = std::map<std::string, std::string>;
        const std::string name = "gated" + std::to_string(open);
        // Reads the destination as it is now, or gives an empty tree while it does not exist. The
        // comparison sees names, kinds, contents and link targets, but not modes, owners or times.
        auto now = [&] { return fs::exists(dir / name) ? treeOf(dir / name) : Tree(); };
        int changes = 0;
        Tree recorded;
        std::vector<int> outside;  // the changes before which the tree had changed outside the gate
        CopyOptions gated;
        gated.specialFiles = SpecialFilePolicy::skip;
        gated.walk.sorted = true;
        gated.walk.keepGoing = true;
        // The copier hands over each change and learns from the result whether it was made. With
        // open = 3 the counter is 0, 1 and 2 for the changes that run and 3 for the first refused
        // one. Refused attempts are counted too, so once closed the gate stays closed.
        gated.gate = [&](const std::function<void()>& change) {
            if (now() != recorded) outside.push_back(changes);
            if (changes++ >= open) return false;
            change();
            // Taken right after the change, inside the gate. A difference at the next call, or
            // after the copy has ended, can then only come from a change that did not pass through
            // here.
            recorded = now();
            return true;
        };
        gated.closed = [](const std::string& path) {
            Error e = Error::posix(ECANCELED, {}, path);
            e.localizedDescription = "closed at " + path;
            return e;
        };
        auto result = copyTree(folder, "top", folder, name, gated);
        EXPECT_EQ(outside, std::vector<int>{}) << open;
        EXPECT_EQ(now(), recorded) << open;
        // 1000 is more changes than this small tree needs, so the gate never closes and the copy
        // has to be whole except for the skipped FIFO.
        if (open == 1000) {
            ASSERT_TRUE(result) << result.error().localizedDescription;
            auto whole = expectedTree();
            whole.erase("a/fifo");
            EXPECT_EQ(now(), whole);
            continue;
        }
        ASSERT_FALSE(result) << open;
        EXPECT_EQ(result.error().code, ECANCELED) << open;
        EXPECT_TRUE(result.error().localizedDescription.starts_with("closed at " + top)) << result.error().localizedDescription;
        // The top folder is the first thing made: with no change allowed there is no destination
        // at all, and with a single one it already exists.
        EXPECT_EQ(fs::exists(dir / name), open > 0) << open;
    }
}

// A sparse file: "head" at 0, "mid" at 2 MiB, a hole up to its end at 5 MiB.
void makeSparse(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd.get(), "mid", 3, 2 << 20), 3);
    // Extends the file to 5 MiB without writing, so the part after "mid" reads as zeros yet need
    // not take up space on the disk.
    ASSERT_EQ(ftruncate(fd.get(), 5 << 20), 0);
}

TEST_F(FileTreeTest, ACopyLeavesHolesAsHolesAndAsksItsChunkHookBeforeEachRunOfData) {
    const std::string sparse = dir / "sparse";
    makeSparse(sparse);
    // st_blocks counts units of 512 bytes, so this is the space in use and not the length. The 7
    // bytes written need a few blocks; 1 MiB or more means that holes were filled in, and then the
    // test has nothing to show.
    if (statOf(sparse).st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
    auto folder = openFolder(dir.path());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    CopyOptions options;
    options.chunk = [&](const FileChunk& chunk) -> Status {
        EXPECT_EQ(chunk.file.source, sparse);
        // Called once for each run of data. The sizes are collected but not compared, since how
        // far a run extends past the written bytes depends on the file system's blocks.
        chunks.emplace_back(chunk.offset, chunk.size);
        return {};
    };
    ASSERT_TRUE(copyTree(folder, "sparse", folder, "copy", options));
    EXPECT_EQ(readFile(dir / "copy"), readFile(sparse));
    EXPECT_LT(statOf(dir / "copy").st_blocks * 512, 1 << 20) << "the holes were written out";
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].first, 0u);
    EXPECT_EQ(chunks[1].first, std::uint64_t{2} << 20);

    // The tail of a sparse file starts in its hole and ends in one.
    CopyOptions tail;
    // Keeps the last 4 of 5 MiB, so the copy starts at source offset 1 MiB, in the hole between
    // "head" and "mid". "mid" moves from 2 MiB to 1 MiB in the copy.
    tail.maxFileSize = std::uint64_t{4} << 20;
    tail.oversize = OversizePolicy::keepTail;
    ASSERT_TRUE(copyTree(folder, "sparse", folder, "tail", tail));
    EXPECT_EQ(readFile(dir / "tail"), readFile(sparse).substr(1 << 20));

    // A chunk refused ends that file's copy, which is removed.
    CopyOptions refusing;
    refusing.chunk = [](const FileChunk& chunk) -> Status {
        if (chunk.offset == 0) return {};
        return failure(Error::posix(ENOSPC, "no room for " + chunk.file.source));
    };
    // The run at 0 is accepted and the one at 2 MiB refused, so the destination already has
    // content when the failure comes and has to be taken away again.
    auto refused = copyTree(folder, "sparse", folder, "refused", refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().localizedDescription, "no room for " + sparse + ": No space left on device");
    EXPECT_FALSE(fs::exists(dir / "refused"));
}

TEST_F(FileTreeTest, ACopyKeepsModesAndTimesAndGivesOwnersByPolicy) {
    if (geteuid() != 0) GTEST_SKIP() << "giving items to another owner needs root";
    // The default policy refuses special files, and the copies below have to succeed.
    fs::remove(top + "/a/fifo");
    chmod((top + "/a/b").c_str(), 0500);  // filled before its mode is set
    for (const auto& item : {"", "/a", "/a/b", "/a/b/deep", "/a/up", "/plain"})
        ASSERT_EQ(lchown((top + item).c_str(), kNobody, kNobody), 0) << item;
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Sets both the access and the modification time to a fixed moment in the past, which a copy
    // could not get merely by being new.
    utimensat(AT_FDCWD, (top + "/a/b/deep").c_str(), old, AT_SYMLINK_NOFOLLOW);
    auto folder = openFolder(dir.path());
    struct Case {
        OwnerPolicy owners;
        uid_t expected;
    } cases[] = {{OwnerPolicy::creator, 0}, {OwnerPolicy::source, kNobody}, {OwnerPolicy::given, 1}};
    int n = 0;
    for (auto c : cases) {
        CopyOptions options;
        options.owners = c.owners;
        // Set in all three cases, though it should count for the given policy alone. The expected
        // owners 0 and 65534 of the other two show that it is ignored there.
        options.owner = FileOwner{1, 1};
        std::string name = "copy" + std::to_string(n++);
        ASSERT_TRUE(copyTree(folder, "top", folder, name, options));
        for (const auto& item : {"", "/a", "/a/b", "/a/b/deep", "/a/up", "/plain"}) {
            // The modes are compared with the source as it is now, not with the 04755 from SetUp:
            // on Linux the lchown above clears the set-user-id bit of an executable file.
            auto copy = statOf(dir / name + item), original = statOf(top + item);
            EXPECT_EQ(copy.st_uid, c.expected) << name << item;
            EXPECT_EQ(copy.st_mode, original.st_mode) << name << item;
        }
        EXPECT_EQ(statOf(dir / name + "/a/b/deep").st_mtim.tv_sec, 1000000000);
    }
    chmod((top + "/a/b").c_str(), 0755);
}

TEST_F(FileTreeTest, ACopyNeverReplacesWhatIsThereAndReportsWhatItCannotRead) {
    auto folder = openFolder(dir.path());
    // A folder with other contents already bears the destination's name. The copy has to fail with
    // EEXIST and not merge into it, so "mine" stays the one item there.
    fs::create_directory(dir / "taken");
    writeFile(dir / "taken/mine", "mine");
    auto copied = copyTree(folder, "top", folder, "taken");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, EEXIST);
    EXPECT_EQ(treeOf(dir / "taken"), (std::map<std::string, std::string>{{"mine", "file:mine"}}));
    auto missing = copyTree(folder, "none", folder, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().localizedDescription, "cannot examine " + (dir / "none") + ": No such file or directory");

    // Unreadable items, seen with permissions that apply: the first is reported, the rest copied.
    fs::remove(top + "/a/fifo");
    chmod((top + "/a/b/deep").c_str(), 0);
    fs::create_directory(dir / "out");
    chmod(dir.path().c_str(), 0755);
    // The copy runs as another user, who needs write permission here to create the destination.
    // The temporary folder above it needs search permission only.
    chmod((dir / "out").c_str(), 0777);
    std::string deep = top + "/a/b/deep";
    asUnprivileged([&]() -> std::string {
        auto from = OpenFolder::open(top);
        auto to = OpenFolder::open(dir / "out");
        if (!from || !to) return "cannot open the folders";
        for (bool keepGoing : {false, true}) {
            CopyOptions options;
            options.walk.sorted = true;
            options.walk.keepGoing = keepGoing;
            std::string name = keepGoing ? "kept" : "stopped";
            auto result = copyTree(*from, "a", *to, name, options);
            if (result) return "copied an unreadable file";
            // Name order makes "b/deep" the first and only unreadable item, so both rounds give
            // the same message. What differs is what else was copied.
            if (result.error().localizedDescription != "cannot read " + deep + ": Permission denied")
                return "wrong error: " + result.error().localizedDescription;
            struct stat st {};
            bool half = lstat((dir / "out/" + name + "/b/deep").c_str(), &st) == 0;
            // "up" comes after "b" in the folder "a", so it exists in the copy only if the walk
            // went on past the failure. lstat finds the link whether or not its target can be
            // reached.
            bool rest = lstat((dir / "out/" + name + "/up").c_str(), &st) == 0;
            if (half) return "left a half copy";
            if (rest != keepGoing) return name + ": the other items were " + (rest ? "" : "not ") + "copied";
        }
        return "";
    });
    chmod(deep.c_str(), 0644);
}

TEST_F(FileTreeTest, ACopyThatRunsOutOfSpaceSaysSoAndLeavesNoHalfFile) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    testsupport::TmpfsMount mount(dir / "small", "64k");
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // 1 MiB against a file system of 64 KiB. The small items below "a" come first in name order
    // and fit; "big" starts and then runs out of room part way.
    writeFile(top + "/big", std::string(1 << 20, 'b'));
    auto from = openFolder(dir.path());
    auto to = openFolder(dir / "small");
    CopyOptions options;
    options.specialFiles = SpecialFilePolicy::skip;
    options.walk.sorted = true;
    auto copied = copyTree(from, "top", to, "copy", options);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, ENOSPC);
    EXPECT_EQ(copied.error().localizedDescription, "cannot write " + (dir / "small/copy/big") + ": No space left on device");
    EXPECT_FALSE(fs::exists(dir / "small/copy/big"));
}

TEST_F(FileTreeTest, RemovingATreeRemovesLinksNotWhatTheyLeadTo) {
    auto folder = openFolder(dir.path());
    // Without write permission on "a/b" an ordinary user could not delete its entries, but root
    // can. The other branch gives the permission back, because opening up read-only folders has a
    // test of its own.
    chmod((top + "/a/b").c_str(), 0500);
    if (geteuid() == 0) {
        ASSERT_TRUE(removeTree(folder, "top"));
        EXPECT_FALSE(fs::exists(top));
    } else {
        chmod((top + "/a/b").c_str(), 0755);
        ASSERT_TRUE(removeTree(folder, "top"));
    }
    EXPECT_EQ(treeOf(dir / "outside"), (std::map<std::string, std::string>{{"inner", "folder"}, {"secret", "file:secret"}}));
    // Removing what does not exist counts as success, so a removal can be repeated or called
    // without looking first.
    EXPECT_TRUE(removeTree(folder, "top"));  // nothing there
    symlink((dir / "outside").c_str(), (dir / "link").c_str());
    // Here the named item is itself a link to a folder. The link goes, and outside with its secret
    // stays.
    ASSERT_TRUE(removeTree(folder, "link"));
    EXPECT_TRUE(fs::exists(dir / "outside/secret"));
    // Asks about the link itself. A plain exists() would follow it and answer for outside.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
}

// What a signal handler removes: every entry but folders, over more entries than one read returns,
// links removed and not followed.
TEST_F(FileTreeTest, RemovingFilesSignalSafelyLeavesOnlyFolders) {
    const std::string folder = dir / "temp";
    fs::create_directories(folder + "/inner");
    writeFile(folder + "/inner/kept", "kept");
    // The long names fill the directory records: each takes 48 bytes on 64-bit Linux, 14400 bytes
    // for the 300 files.
    for (int i = 0; i < 300; ++i) writeFile(folder + "/a-rather-long-file-name-" + std::to_string(i), "x");
    symlink((dir / "outside").c_str(), (folder + "/out").c_str());
    mkfifo((folder + "/fifo").c_str(), 0600);
    FileDescriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    removeFilesSignalSafely(fd.get());
    // The folder inner stays with its file: the function clears the one folder it is given and
    // does not descend.
    EXPECT_EQ(treeOf(folder), (std::map<std::string, std::string>{{"inner", "folder"}, {"inner/kept", "file:kept"}}));
    EXPECT_EQ(treeOf(dir / "outside"), (std::map<std::string, std::string>{{"inner", "folder"}, {"secret", "file:secret"}}));
}

// Folders of the caller's own that it may not list, search or change are opened up and emptied; one
// of someone else is reported and the rest is removed all the same.
TEST_F(FileTreeTest, RemovingEmptiesReadOnlyFoldersOfItsOwnAndReportsOneOfSomeoneElse) {
    fs::remove(top + "/a/fifo");
    // Removing top is a change to this folder, which the loop below does not hand over because the
    // iterator gives only what lies inside it. Write permission for everyone lets the other user
    // take top away.
    chmod(dir.path().c_str(), 0777);
    if (geteuid() == 0)
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
            lchown(it->path().c_str(), kNobody, kNobody);
    const std::string a = top + "/a", b = top + "/a/b";
    // Mode 0 stops the owner from both listing and searching "a/b". The 0500 on "a" and top lets
    // it enter them but not delete their entries. Removal has to change the modes of all three,
    // which an owner may do.
    chmod(b.c_str(), 0);
    chmod(a.c_str(), 0500);
    chmod(top.c_str(), 0500);
    asUnprivileged([&]() -> std::string {
        auto folder = OpenFolder::open(dir.path());
        if (!folder) return "cannot open";
        auto removed = removeTree(*folder, "top");
        if (!removed) return "not removed: " + removed.error().localizedDescription;
        return "";
    });
    EXPECT_FALSE(fs::exists(top));

    if (geteuid() != 0) return;  // a folder of someone else needs root to make
    // Builds the tree again, since the first half of the test has removed top.
    SetUp();
    fs::remove(top + "/a/fifo");
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
        lchown(it->path().c_str(), kNobody, kNobody);
    // "a/b" now belongs to root, so the other user can neither delete its entries nor change its
    // mode, while the rest is still its own.
    chown(b.c_str(), 0, 0);
    chmod(a.c_str(), 0500);
    asUnprivileged([&]() -> std::string {
        auto folder = OpenFolder::open(dir.path());
        if (!folder) return "cannot open";
        FileTreeOptions options;
        options.keepGoing = true;
        options.sorted = true;
        auto removed = removeTree(*folder, "top", options);
        if (removed) return "removed a folder it may not change";
        // The first failure in order is reported: the file that could not be deleted. That "a/b",
        // "a" and top cannot go either, because they are not empty, follows from it and must not
        // hide it.
        if (removed.error().localizedDescription != "cannot remove " + b + "/deep: Permission denied")
            return "wrong error: " + removed.error().localizedDescription;
        struct stat st {};
        // "plain" comes after "a" in name order, so its absence shows that the removal went on
        // past the failure.
        if (lstat((top + "/plain").c_str(), &st) == 0) return "the rest was not removed";
        return "";
    });
    EXPECT_TRUE(fs::exists(b + "/deep"));
}

TEST_F(FileTreeTest, WhatIsAddedWhileATreeIsRemovedIsRemovedToo) {
    auto folder = openFolder(dir.path());
    FileTreeOptions options;
    options.sorted = true;
    int asked = 0;
    // Asked before each entry: after the first, something new appears in a folder already listed.
    options.cancelled = [&] {
        if (++asked == 2) writeFile(top + "/a/late", "late");
        return false;
    };
    // The hook always answers false, so nothing is cancelled. A folder that still holds "late"
    // cannot be deleted, so the removal has to look into "a" again after its first listing instead
    // of failing.
    ASSERT_TRUE(removeTree(folder, "top", options));
    EXPECT_FALSE(fs::exists(top));
}

TEST_F(FileTreeTest, AFolderReplacedByALinkDuringAWalkIsNotEntered) {
    auto folder = openFolder(top);
    FileTreeOptions options;
    options.sorted = true;
    WalkHooks hooks;
    bool swapped = false;
    std::vector<std::string> seen;
    hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
        seen.emplace_back(entry.relative);
        // The flag makes the swap happen once: a second rename would move the planted link itself.
        if (entry.relative == "a/b" && !swapped) {
            // Examined as a folder; a link to outside is put in its place before it is opened.
            fs::rename(top + "/a/b", dir / "moved-b");
            fs::create_directory_symlink(dir / "outside", top + "/a/b");
            swapped = true;
        }
        return WalkStep::proceed;
    };
    Status walked = walkTree(folder, options, hooks);
    ASSERT_FALSE(walked);
    // The planted link leads to a real folder, so opening it by name would work if links were
    // followed. The walk has to notice the change and end with ELOOP, with "a/b" as the last entry
    // visited.
    EXPECT_EQ(walked.error().code, ELOOP);
    for (const auto& item : seen) EXPECT_EQ(item.find("secret"), std::string::npos) << item;
    EXPECT_EQ(seen.back(), "a/b");
}

TEST_F(FileTreeTest, ATwelveThousandLevelTreeIsWalkedCopiedAndRemovedWithFewDescriptors) {
    constexpr int kDepth = 12000;
    fs::create_directory(dir / "deep");
    makeChain(dir / "deep", kDepth, dir / "outside");
    // Far fewer descriptors than levels: the walk must let go of folders and find them again.
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // Lowers the soft limit only. The hard limit stays, so that the saved value can be set again
    // at the end without privilege.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto folder = openFolder(dir.path());
    auto deep = openFolder(dir / "deep");
    std::size_t folders = 0, deepest = 0;
    WalkHooks hooks;
    hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
        if (S_ISDIR(entry.status.st_mode)) ++folders;
        deepest = std::max(deepest, entry.depth);
        // The path to the leaf is "d/" 12000 times and then "leaf": 2 * 12000 + 4 = 24004
        // characters, more than the 4096 of PATH_MAX on Linux.
        if (entry.name == "leaf" && entry.relative.size() != 2 * kDepth + 4) return failure(Error::posix(EINVAL, "wrong path"));
        return WalkStep::proceed;
    };
    Status walked = walkTree(deep, {}, hooks);
    Status copied = copyTree(folder, "deep", folder, "copy");
    std::size_t copiedFolders = 0;
    if (copied) {
        // The copy is checked by a second walk because treeOf() works with full paths, which are
        // too long here. The walk's result goes into copied, so one check below covers both.
        WalkHooks count;
        count.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
            if (S_ISDIR(entry.status.st_mode)) ++copiedFolders;
            if (S_ISLNK(entry.status.st_mode) && entry.name != "out-link") return failure(Error::posix(EINVAL, "bad link"));
            return WalkStep::proceed;
        };
        copied = walkTree(openFolder(dir / "copy"), {}, count);
    }
    Status removed = removeTree(folder, "deep");
    Status removedCopy = removeTree(folder, "copy");
    // Nothing is asserted between lowering the limit and this line. A failed ASSERT would leave
    // the function with both trees still there and the low limit in force for later tests in the
    // process.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(walked) << walked.error().localizedDescription;
    EXPECT_EQ(folders, std::size_t{kDepth});
    // The deepest entries are the leaf and the link, one level below the last of the 12000
    // folders, hence 12001.
    EXPECT_EQ(deepest, std::size_t{kDepth + 1});
    ASSERT_TRUE(copied) << copied.error().localizedDescription;
    EXPECT_EQ(copiedFolders, std::size_t{kDepth});
    ASSERT_TRUE(removed) << removed.error().localizedDescription;
    ASSERT_TRUE(removedCopy) << removedCopy.error().localizedDescription;
    EXPECT_FALSE(fs::exists(dir / "deep"));
    EXPECT_EQ(readFile(dir / "outside/secret"), "secret");
}

TEST_F(FileTreeTest, AFolderMovedAwayWhileADeepWalkIsBelowItEndsTheWalk) {
    fs::create_directory(dir / "deep");
    makeChain(dir / "deep", 200, dir / "outside");
    fs::create_directory(dir / "elsewhere");
    auto deep = openFolder(dir / "deep");
    WalkHooks hooks;
    hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
        if (entry.name == "leaf") {
            // Level 10 goes elsewhere while the walk is 190 levels below it, its descriptor let go.
            std::string level10 = dir / "deep";
            for (int i = 0; i < 10; ++i) level10 += "/d";
            // The move takes levels 10 to 200 along, so the folder the walk is in stays usable.
            // The trouble starts when the walk climbs back and looks for the levels above.
            if (rename(level10.c_str(), (dir / "elsewhere/d").c_str()) != 0) return failure(Error::posix(errno, "rename"));
        }
        return WalkStep::proceed;
    };
    Status walked = walkTree(deep, {}, hooks);
    ASSERT_FALSE(walked);
    // The walk has to end with an error here: carrying on from whatever folder it could find might
    // visit items outside the tree it was given.
    EXPECT_EQ(walked.error().code, ENOENT);
    EXPECT_NE(walked.error().localizedDescription.find("changed while it was walked"), std::string::npos)
        << walked.error().localizedDescription;
}

// While a tree is copied and then removed, another thread swaps its folders for links to a folder
// outside and plants links in what is left: the copy holds links, never what they lead to, and the
// removal takes the links away and leaves the outside alone.
TEST_F(FileTreeTest, ATreeChangedDuringACopyAndARemovalNeverReachesThroughALink) {
    const std::string victim = dir / "outside";
    // The contents tell the two sides apart: files in the tree hold "x" and these hold "keep", so
    // "keep" inside a copy can only have been read through a link.
    for (int f = 0; f < 20; ++f) writeFile(victim + "/keep-" + std::to_string(f), "keep");
    const auto outside = treeOf(victim);
    auto folder = openFolder(dir.path());
    std::atomic<int> swapped{0};
    for (int round = 0; round < 20; ++round) {
        const std::string tree = dir / "tree";
        for (int d = 0; d < 30; ++d) {
            fs::create_directories(tree + "/d" + std::to_string(d) + "/sub");
            for (int f = 0; f < 10; ++f) writeFile(tree + "/d" + std::to_string(d) + "/sub/f" + std::to_string(f), "x");
        }
        std::atomic<bool> done{false};
        std::thread attacker([&] {
            // Goes round the 30 folders until told to stop, so that swaps can fall at different
            // points of the copy and the removal. Failing calls are expected, since the main
            // thread is deleting the same names.
            for (int d = 0; !done.load(); d = (d + 1) % 30) {
                const std::string name = tree + "/d" + std::to_string(d);
                if (rename(name.c_str(), (name + "-moved").c_str()) == 0 && symlink(victim.c_str(), name.c_str()) == 0) ++swapped;
                (void)symlink(victim.c_str(), (name + "-moved/sub/planted").c_str());
            }
        });
        FileTreeOptions keepGoing;
        keepGoing.keepGoing = true;
        CopyOptions options;
        options.walk = keepGoing;
        (void)copyTree(folder, "tree", folder, "copy", options);  // may fail while the tree changes
        (void)removeTree(folder, "tree", keepGoing);
        done = true;
        // Joined before the first ASSERT: a failed one returns from the test, and destroying a
        // thread that is still joinable ends the whole process. The tree also stands still from
        // here on, so the comparisons are reliable.
        attacker.join();
        ASSERT_EQ(treeOf(victim), outside) << "round " << round << ": the removal reached through a link";
        if (fs::exists(dir / "copy")) {
            for (const auto& [item, what] : treeOf(dir / "copy"))
                ASSERT_NE(what, "file:keep") << "round " << round << ": the copy read through a link: " << item;
        }
        // With the other thread gone, both removals have to succeed even without keepGoing. They
        // also clear the names for the next round, as copyTree refuses a destination that exists.
        ASSERT_TRUE(removeTree(folder, "copy"));
        ASSERT_TRUE(removeTree(folder, "tree"));
        EXPECT_EQ(treeOf(victim), outside);
    }
    // Printed and not checked, because timing decides how many swaps succeed. A count of 0 would
    // mean that the rounds passed without the situation they are meant to test.
    std::cout << "[ swaps    ] " << swapped.load() << " folders swapped for links during 20 copies and removals\n";
}

}  // namespace
