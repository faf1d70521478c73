/*
 * Converts a container's property list to and from a ContainerMetadata. Reading checks the kind of
 * each known key, sets unknown keys aside and stops at the first fault. Writing starts from those
 * set-aside entries, lays the known fields over them, and replaces the file only when the
 * serialized bytes differ from what it holds. A read followed by a write therefore keeps entries
 * this code does not understand.
 */
#include "ContainerMetadata.h"

#include <cerrno>

#include "Foundation/AtomicFile.h"
#include "Foundation/Format.h"
#include "Foundation/Paths.h"
#include "LinuxContainers.h"
#include "PropertyList/PropertyList.h"

namespace veyla::containers {

namespace {

Error malformed(const std::string& path, const std::string& fault) {
    Error e = Error::osStatus(kMalformedMetadataStatus, format("malformed container metadata %@: %@", path, fault));
    e.userInfo[QuFilePathErrorKey] = Value(path);
    return e;
}

}  // namespace

Result<ContainerMetadata> readContainerMetadata(const OpenFolder& container) {
    std::string path = container.pathOf(kMetadataFileName);
    auto bytes = container.readRegularFile(kMetadataFileName, kMaxMetadataSize);
    if (!bytes) {
        Error e = bytes.error();
        // A link, a special file or a file too large is described already; other faults get the
        // system's text in this context.
        bool described = e.code == ELOOP || e.code == EINVAL || e.code == EFBIG;
        // Only the description is replaced; the code and userInfo stay, so a caller can still tell
        // ENOENT from EACCES.
        if (e.domain == QuPOSIXErrorDomain && !described)
            e.localizedDescription = Error::posix(static_cast<int>(e.code), "cannot read container metadata " + path).localizedDescription;
        return failure(e);
    }
    auto root = plist::readPropertyList(*bytes);
    if (!root) return failure(malformed(path, root.error().localizedDescription));
    const Dictionary* dict = root->ifDictionary();
    if (!dict) return failure(malformed(path, "the top level is not a dictionary"));

    ContainerMetadata metadata;
    for (const auto& [key, value] : *dict) {
        if (key == kSchemaVersionKey) {
            // A negative value is accepted only with the flag for unsigned numbers beyond the
            // signed 64-bit range: -1 is refused, 9223372036854775808 passes.
            if (!value.isInteger() || (value.integer().value < 0 && !value.integer().isUnsignedBeyondInt64))
                return failure(malformed(path, "\"SchemaVersion\" is not a non-negative integer"));
            metadata.schemaVersion = value.integer().asUnsigned();
        } else if (key == kIdentifierKey) {
            if (!value.isString()) return failure(malformed(path, "\"Identifier\" is not a string"));
            metadata.identifier = value.string();
        } else if (key == kRequirementACLKey) {
            if (!value.isArray()) return failure(malformed(path, "\"RequirementACL\" is not an array"));
            // One entry of the wrong kind rejects the whole file, so a requirement is never
            // dropped silently from the list.
            for (const auto& entry : value.array()) {
                if (!entry.isString()) return failure(malformed(path, "an entry of \"RequirementACL\" is not a string"));
                metadata.requirementTexts.push_back(entry.string().str());
            }
        } else if (key == kSandboxProfileDataKey) {
            if (!value.isData()) return failure(malformed(path, "\"SandboxProfileData\" is not data"));
            metadata.sandboxProfileData = value.data();
        } else if (key == kSandboxProfileDataValidationInfoKey) {
            if (!value.isDictionary())
                return failure(malformed(path, "\"SandboxProfileDataValidationInfo\" is not a dictionary"));
            metadata.sandboxProfileDataValidationInfo = value.dictionary();
        } else if (key == kMigratedKey) {
            if (!value.isBoolean()) return failure(malformed(path, "\"Migrated\" is not a boolean"));
            metadata.migrated = value.boolean();
        } else {
            metadata.otherEntries.emplace(key, value);
        }
    }
    // Checked on the dictionary, because the defaults 0 and "" look the same as stored values. A
    // present version 0 or empty identifier is accepted; the other known keys may be absent and
    // keep their defaults.
    if (!dict->contains(kSchemaVersionKey)) return failure(malformed(path, "\"SchemaVersion\" is missing"));
    if (!dict->contains(kIdentifierKey)) return failure(malformed(path, "\"Identifier\" is missing"));
    return metadata;
}

Status writeContainerMetadata(const OpenFolder& container, const ContainerMetadata& metadata, std::optional<FileOwner> owner) {
    // The known keys are set after this copy, so a field of the struct wins over an entry of the
    // same name.
    Dictionary dict = metadata.otherEntries;
    dict[kSchemaVersionKey] = Value(static_cast<unsigned long long>(metadata.schemaVersion));
    dict[kIdentifierKey] = Value(metadata.identifier);
    Array acl;
    for (const auto& text : metadata.requirementTexts) acl.emplace_back(text);
    // Written even when the list is empty, as an empty array, which reads back as the same empty
    // list.
    dict[kRequirementACLKey] = Value(std::move(acl));
    if (metadata.sandboxProfileData) dict[kSandboxProfileDataKey] = Value(*metadata.sandboxProfileData);
    else dict.erase(kSandboxProfileDataKey);
    if (metadata.sandboxProfileDataValidationInfo)
        dict[kSandboxProfileDataValidationInfoKey] = Value(*metadata.sandboxProfileDataValidationInfo);
    else dict.erase(kSandboxProfileDataValidationInfoKey);
    dict[kMigratedKey] = Value(metadata.migrated);
    std::string path = container.pathOf(kMetadataFileName);
    AtomicWriteOptions options;
    options.mode = 0644;
    options.owner = owner;
    auto bytes = plist::writeXMLPropertyList(Value(std::move(dict)));
    // A save that would write what the file already holds leaves it alone: an upgrade or migration
    // that changed nothing costs no flush. Any doubt (unreadable, larger) means writing.
    if (bytes) {
        // The limit is one byte above the new size: for 900 new bytes, a file of 901 is read and
        // compares unequal, and a longer one fails the read. Both go on to the write. A match
        // returns before the mode and owner options are used.
        auto current = container.readRegularFile(kMetadataFileName, bytes->size() + 1);
        if (current && *current == *bytes) return {};
    }
    // A serialization failure joins the write failures here, so both leave with the file's path
    // attached; a path already in the error is kept.
    Status written = bytes ? writeFileAtomically(container, kMetadataFileName, *bytes, options) : Status(failure(bytes.error()));
    if (!written) {
        Error e = written.error();
        if (!e.userInfo.contains(QuFilePathErrorKey)) e.userInfo[QuFilePathErrorKey] = Value(path);
        return failure(e);
    }
    return {};
}

}  // namespace veyla::containers
