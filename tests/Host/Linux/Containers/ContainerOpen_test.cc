// Opening containers: what is no container, malformed metadata, read-only opening, the logs.
#include <cstdio>

#include "Foundation/Format.h"
#include "PropertyList/PropertyList.h"
#include "support/StoreFixture.h"

namespace containertest {
namespace {

using ContainerOpenTest = StoreTest;

// The folder and its Data are there, but the metadata file is what makes a container. Both ways of
// opening must agree on that, and neither may adopt the folder unless creation was asked for.
TEST_F(ContainerOpenTest, AFolderWithoutMetadataIsNoContainer) {
    std::filesystem::create_directories(containerPath() + "/Data");
    testsupport::writeFile(containerPath() + "/Data/keep.txt", "mine");

    auto opened = store->containerForCodeIdentity(app());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, kVeylaContainerNoContainerStatus);
    EXPECT_NE(opened.error().localizedDescription.find("Container.plist"), std::string::npos) << opened.error().localizedDescription;
    auto byPath = store->initWithPath(containerPath());
    ASSERT_FALSE(byPath);
    EXPECT_EQ(byPath.error().code, kVeylaContainerNoContainerStatus);
    // The whole message is compared, so rewording it in the store means changing it here too.
    EXPECT_EQ(byPath.error().localizedDescription, containerPath() + " is no container: it has no Container.plist");

    // Creating adopts the folder and keeps what is in it.
    auto created = store->containerForCodeIdentity(app(), kVeylaContainerCreateIfMissing);
    ASSERT_TRUE(created) << created.error().localizedDescription;
    // New refers to the metadata, not the folder: the folder was there before, and the container
    // still counts as newly created.
    EXPECT_TRUE((*created)->isNewlyCreatedContainer());
    EXPECT_EQ(testsupport::readFile(containerPath() + "/Data/keep.txt"), "mine");
}

// Each case is one broken Container.plist with the text its error must contain. The first two fail
// in parsing, the third has the wrong top level, and the rest are well-formed dictionaries with
// one field missing or of the wrong kind.
TEST_F(ContainerOpenTest, MalformedMetadataIsAClearErrorAndIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::string contents;
        const char* fault;
    };
    // Wraps the keys in a complete property list, so that a case fails for its field and not for
    // its syntax.
    auto xml = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
    };
    // Entries of the requirement list are counted from 1 in the messages: in "acl text" the first
    // entry, always, is accepted and the unfinished one after it is reported as entry 2.
    const Case cases[] = {
        {"garbage", "this is not a property list", "malformed container metadata"},
        {"empty", "", "malformed container metadata"},
        {"array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "the top level is not a dictionary"},
        {"version", xml("<key>SchemaVersion</key><string>3</string><key>Identifier</key><string>x</string>"),
         "\"SchemaVersion\" is not a non-negative integer"},
        {"negative", xml("<key>SchemaVersion</key><integer>-1</integer><key>Identifier</key><string>x</string>"),
         "\"SchemaVersion\" is not a non-negative integer"},
        {"no identifier", xml("<key>SchemaVersion</key><integer>3</integer>"), "\"Identifier\" is missing"},
        {"acl kind", xml("<key>SchemaVersion</key><integer>3</integer><key>Identifier</key><string>x</string>"
                         "<key>RequirementACL</key><array><integer>1</integer></array>"),
         "an entry of \"RequirementACL\" is not a string"},
        {"acl text", xml("<key>SchemaVersion</key><integer>3</integer><key>Identifier</key><string>x</string>"
                         "<key>RequirementACL</key><array><string>always</string><string>identifier (</string></array>"),
         "entry 2 of \"RequirementACL\": syntax error at offset 0"},
        {"migrated", xml("<key>SchemaVersion</key><integer>3</integer><key>Identifier</key><string>x</string>"
                         "<key>Migrated</key><string>yes</string>"),
         "\"Migrated\" is not a boolean"},
    };
    // The folder is made once and each round overwrites the same file, so the cases do not depend
    // on one another.
    std::filesystem::create_directories(containerPath());
    std::string metadataPath = containerPath() + "/Container.plist";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(metadataPath, c.contents);
        // The create option is passed on purpose. Metadata that is present but bad must not be
        // taken for missing metadata, or creating would wipe what the file still holds.
        auto opened = store->containerForCodeIdentity(app(), kVeylaContainerCreateIfMissing);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().domain, QuOSStatusErrorDomain);
        EXPECT_EQ(opened.error().code, containers::kMalformedMetadataStatus);
        // The message must name the file as well as the fault, so that a user knows which
        // container to look at.
        EXPECT_NE(opened.error().localizedDescription.find(metadataPath), std::string::npos) << opened.error().localizedDescription;
        EXPECT_NE(opened.error().localizedDescription.find(c.fault), std::string::npos) << opened.error().localizedDescription;
        auto byPath = store->initWithPath(containerPath());
        ASSERT_FALSE(byPath);
        // Opening by path reports the same status, so callers can treat both ways alike.
        EXPECT_EQ(byPath.error().code, containers::kMalformedMetadataStatus);
        EXPECT_EQ(testsupport::readFile(metadataPath), c.contents) << "the create option must not replace bad metadata";
    }
}

TEST_F(ContainerOpenTest, PathsThatAreNoContainerFolder) {
    auto missing = store->initWithPath(temp / "nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, QuPOSIXErrorDomain);
    EXPECT_EQ(missing.error().code, ENOENT);
    // The path travels in the error's user info, where a caller can read it without parsing the
    // message.
    EXPECT_EQ(missing.error().userInfo.at(QuFilePathErrorKey), Value(temp / "nothing-here"));

    testsupport::writeFile(temp / "plain", "x");
    auto plain = store->initWithPath(temp / "plain");
    ASSERT_FALSE(plain);
    // An existing file gives ENOTDIR, kept apart from the ENOENT of a path that does not exist.
    EXPECT_EQ(plain.error().code, ENOTDIR);

    // A plain file in the place of a container folder.
    std::filesystem::create_directories(home + "/Library/Containers");
    // The parent folder has to be made first, because no container has been created in this home
    // yet.
    testsupport::writeFile(containerPath(), "x");
    auto file = store->containerForCodeIdentity(app(), kVeylaContainerCreateIfMissing);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, ENOTDIR);
    // Even with the create option, a file in the container's place is left as it was.
    EXPECT_EQ(testsupport::readFile(containerPath()), "x");
}

TEST_F(ContainerOpenTest, InitWithPathReadsWhatWasSavedAndKeepsUnknownKeys) {
    auto container = create();
    ASSERT_TRUE(container);
    Dictionary info{{"SandboxProfileDataValidationParametersKey", Value(Dictionary{{"application_bundle", Value("/Applications/Scrivlo.app")}})}};
    container->setSandboxProfileDataValidationInfo(info);
    container->setSandboxProfileData(Data{1, 2, 3});
    // Adding yields an access list that must be set on the container to take effect. The new entry
    // goes behind the one made at creation, which is why index 1 is checked below.
    container->setRequirementACL(container->requirementACL().containerACLByAddingCodeRequirement(std::make_shared<FakeRequirement>("always")));
    ASSERT_TRUE(container->saveAndReturnError());
    // Releases the container before its metadata is edited behind its back; while it is held,
    // another open for change in this process is refused.
    container.reset();

    // Another version of the store may have written keys this one does not know.
    auto metadata = plist::readDictionaryFile(containerPath() + "/Container.plist");
    ASSERT_TRUE(metadata);
    // Read straight from the file, so this checks the stored key and its type and not just that
    // the store can read back its own writing.
    EXPECT_EQ((*metadata)["SandboxProfileData"], Value(Data{1, 2, 3}));
    (*metadata)["FutureKey"] = Value("kept");
    ASSERT_TRUE(plist::writeXMLPropertyListAtomically(Value(*metadata), containerPath() + "/Container.plist"));

    auto byPath = store->initWithPath(containerPath() + "/");
    ASSERT_TRUE(byPath) << byPath.error().localizedDescription;
    // The path was given with a trailing slash, and the base URL comes back without it, equal to
    // the path the store builds itself.
    EXPECT_EQ((*byPath)->baseURL(), containerPath());
    EXPECT_EQ((*byPath)->sandboxProfileDataValidationInfo(), std::optional<Dictionary>(info));
    // Two entries: the requirement made at creation and the one added above.
    ASSERT_EQ((*byPath)->requirementACL().count(), 2u);
    EXPECT_EQ((*byPath)->requirementACL().requirements()[1]->text(), "always");

    // Dropping the profile removes both keys; the unknown key survives the save.
    auto opened = store->containerForCodeIdentity(app());
    // The container opened by path is still alive here. It was opened for reading, so it does not
    // stand in the way of an open for change.
    ASSERT_TRUE(opened);
    (*opened)->setSandboxProfileData(std::nullopt);
    (*opened)->setSandboxProfileDataValidationInfo(std::nullopt);
    ASSERT_TRUE((*opened)->saveAndReturnError());
    metadata = plist::readDictionaryFile(containerPath() + "/Container.plist");
    ASSERT_TRUE(metadata);
    EXPECT_FALSE(metadata->contains("SandboxProfileData"));
    EXPECT_FALSE(metadata->contains("SandboxProfileDataValidationInfo"));
    // Saving has to carry over keys it does not understand. Writing out just the known fields
    // would lose FutureKey here.
    EXPECT_EQ((*metadata)["FutureKey"], Value("kept"));
}

TEST_F(ContainerOpenTest, ASecondOpenForChangeInOneProcessIsRefusedInsteadOfWaitingForItself) {
    auto first = create();
    ASSERT_TRUE(first);
    auto second = store->containerForCodeIdentity(app());
    ASSERT_FALSE(second);
    // Waiting would never end: the holder is the variable first, and the thread that would wait is
    // the one that has to release it.
    EXPECT_EQ(second.error().code, containers::kAlreadyOpenStatus);
    // Reading is not changing.
    EXPECT_TRUE(store->initWithPath(containerPath()));
    // Dropping the object is what frees the container, as the successful open on the next line
    // shows.
    first.reset();
    EXPECT_TRUE(store->containerForCodeIdentity(app()));
}

TEST_F(ContainerOpenTest, DebugFileGetsALinePerOperationAndTheVerboseStreamGetsProgress) {
    std::string debugPath = temp / "debug.log";
    store->VeylaContainerDebugSetDebugFilePath(debugPath);
    char* verboseText = nullptr;
    std::size_t verboseSize = 0;
    // The stream grows its own buffer and stores the address and size in the two variables. They
    // can be relied on after a flush or close, so they are read after fclose.
    std::FILE* verbose = open_memstream(&verboseText, &verboseSize);
    store->VeylaContainerVerboseLogSetFile(verbose);

    auto container = create();
    ASSERT_TRUE(container);
    ASSERT_TRUE(container->saveAndReturnError());
    // Released so that the container can be opened again at the end of the test.
    container.reset();
    (void)store->containerForCodeIdentity(app("com.zarvo.Missing"));

    store->VeylaContainerDebugSetDebugFilePath("");
    // The store has to let go of the stream before it is closed, or its next progress line would
    // go to a closed file.
    store->VeylaContainerVerboseLogSetFile(nullptr);
    std::fclose(verbose);
    // Copied with its size before the buffer is freed; the memory from open_memstream belongs to
    // the caller.
    std::string progress(verboseText, verboseSize);
    std::free(verboseText);

    std::string debug = testsupport::readFile(debugPath);
    // Opening, creating, saving and a failed lookup each leave a line. For the lookup the name and
    // the reason are checked, not a path.
    for (const std::string& expected : {"open container " + containerPath(), "created container " + containerPath(),
                                        "save container " + containerPath(), std::string("com.zarvo.Missing has no container")})
        EXPECT_NE(debug.find(expected), std::string::npos) << expected << "\n" << debug;
    // Lines carry the process id in brackets, for example "[1234] ", which tells processes apart
    // when they write to one log.
    EXPECT_NE(debug.find(veyla::format("[%d] ", static_cast<int>(getpid()))), std::string::npos);
    EXPECT_NE(progress.find("Creating container " + containerPath()), std::string::npos) << progress;
    EXPECT_NE(progress.find("Applying schema version 3 to container"), std::string::npos) << progress;

    // Logging off: nothing more is appended.
    auto before = debug.size();
    // An open wrote a line while logging was on, so an unchanged file size shows that logging has
    // really stopped.
    EXPECT_TRUE(store->containerForCodeIdentity(app()));
    EXPECT_EQ(testsupport::readFile(debugPath).size(), before);
}

}  // namespace
}  // namespace containertest
