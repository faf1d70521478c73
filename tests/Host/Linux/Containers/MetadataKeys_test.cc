// Container metadata in the binary form may hold keys the XML form cannot carry: a save refuses
// them and leaves the stored file as it was, rather than write two equal keys and lose a value.
#include "PropertyList/PropertyList.h"
#include "support/StoreFixture.h"

namespace containertest {
namespace {

// A minimal binary property-list writer (ASCII strings, integers, booleans, data, arrays,
// dictionaries; one-byte lengths): enough for metadata, which the store itself only writes as XML.
class BinaryWriter {
public:
    std::string write(const Value& root) {
        add(root);
        std::string out = "bplist00";
        std::vector<std::uint32_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            out += object;
        }
        std::uint64_t table = out.size();
        for (auto offset : offsets) out += bigEndian(offset, 4);
        out += std::string(6, '\0') + '\x04' + '\x02';
        out += bigEndian(objects_.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
        return out;
    }

private:
    static std::string bigEndian(std::uint64_t v, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
        return out;
    }
    static std::string sized(int type, std::size_t count) {
        if (count < 15) return std::string(1, static_cast<char>(type << 4 | static_cast<int>(count)));
        return std::string(1, static_cast<char>(type << 4 | 0xF)) + '\x11' + bigEndian(count, 2);
    }
    std::uint16_t add(const Value& v) {
        auto index = static_cast<std::uint16_t>(objects_.size());
        objects_.emplace_back();
        std::string object;
        switch (v.kind()) {
        case ValueKind::kString: object = sized(0x5, v.string().size()) + v.string(); break;
        case ValueKind::kInteger: object = "\x13" + bigEndian(v.integer().asUnsigned(), 8); break;
        case ValueKind::kBoolean: object = v.boolean() ? "\x09" : "\x08"; break;
        case ValueKind::kData: object = sized(0x4, v.data().size()) + std::string(v.data().begin(), v.data().end()); break;
        case ValueKind::kArray: {
            object = sized(0xA, v.array().size());
            for (const auto& element : v.array()) object += bigEndian(add(element), 2);
            break;
        }
        case ValueKind::kDictionary: {
            std::string keys, values;
            for (const auto& [key, element] : v.dictionary()) {
                keys += bigEndian(add(Value(key)), 2);
                values += bigEndian(add(element), 2);
            }
            object = sized(0xD, v.dictionary().size()) + keys + values;
            break;
        }
        default: ADD_FAILURE() << "kind not written by this test's writer";
        }
        objects_[index] = std::move(object);
        return index;
    }

    std::vector<std::string> objects_;
};

using MetadataKeysTest = StoreTest;

TEST_F(MetadataKeysTest, ASaveRefusesKeysXMLCannotCarryAndLeavesTheBinaryFileAsItWas) {
    ASSERT_TRUE(create());
    std::string metadataPath = containerPath() + "/Container.plist";
    auto stored = plist::readDictionaryFile(metadataPath);
    ASSERT_TRUE(stored) << stored.error().localizedDescription;
    // Two keys that differ only in a control character: written as one replacement character each,
    // they would become two equal keys, and the next read would keep one value.
    (*stored)["Extra\x01"] = Value("first");
    (*stored)["Extra\x02"] = Value("second");
    std::string binary = BinaryWriter().write(Value(*stored));
    testsupport::writeFile(metadataPath, binary);

    auto container = store->containerForCodeIdentity(app());
    ASSERT_TRUE(container) << container.error().localizedDescription;
    (*container)->setRequirementACL(VeylaContainerACL({std::make_shared<FakeRequirement>("always")}));
    auto saved = (*container)->saveAndReturnError();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, plist::kPropertyListUnwritableError);
    EXPECT_NE(saved.error().localizedDescription.find("the key \"Extra\\x01\" holds the character U+0001"), std::string::npos)
        << saved.error().localizedDescription;
    container->reset();

    EXPECT_EQ(testsupport::readFile(metadataPath), binary);
    auto reread = plist::readDictionaryFile(metadataPath);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->at("Extra\x01"), Value("first"));
    EXPECT_EQ(reread->at("Extra\x02"), Value("second"));
}

}  // namespace
}  // namespace containertest
