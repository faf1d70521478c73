#include "ContainerMetadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::string> readWholeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failure(Error::posix(errno, "cannot read container metadata " + path, path));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            close(fd);
            return failure(Error::posix(saved, "cannot read container metadata " + path, path));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

}  // namespace

Result<ContainerMetadata> readContainerMetadata(const std::string& containerPath) {
    std::string path = appendingPathComponent(containerPath, kMetadataFileName);
    auto bytes = readWholeFile(path);
    if (!bytes) return failure(bytes.error());
    auto root = plist::readPropertyList(*bytes);
    if (!root) return failure(malformed(path, root.error().localizedDescription));
    const Dictionary* dict = root->ifDictionary();
    if (!dict) return failure(malformed(path, "the top level is not a dictionary"));

    ContainerMetadata metadata;
    for (const auto& [key, value] : *dict) {
        if (key == kSchemaVersionKey) {
            if (!value.isInteger() || (value.integer().value < 0 && !value.integer().isUnsignedBeyondInt64))
                return failure(malformed(path, "\"SchemaVersion\" is not a non-negative integer"));
            metadata.schemaVersion = value.integer().asUnsigned();
        } else if (key == kIdentifierKey) {
            if (!value.isString()) return failure(malformed(path, "\"Identifier\" is not a string"));
            metadata.identifier = value.string();
        } else if (key == kRequirementACLKey) {
            if (!value.isArray()) return failure(malformed(path, "\"RequirementACL\" is not an array"));
            for (const auto& entry : value.array()) {
                if (!entry.isString()) return failure(malformed(path, "an entry of \"RequirementACL\" is not a string"));
                metadata.requirementTexts.push_back(entry.string());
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
    if (!dict->contains(kSchemaVersionKey)) return failure(malformed(path, "\"SchemaVersion\" is missing"));
    if (!dict->contains(kIdentifierKey)) return failure(malformed(path, "\"Identifier\" is missing"));
    return metadata;
}

Status writeContainerMetadata(const std::string& containerPath, const ContainerMetadata& metadata) {
    Dictionary dict = metadata.otherEntries;
    dict[kSchemaVersionKey] = Value(static_cast<unsigned long long>(metadata.schemaVersion));
    dict[kIdentifierKey] = Value(metadata.identifier);
    Array acl;
    for (const auto& text : metadata.requirementTexts) acl.emplace_back(text);
    dict[kRequirementACLKey] = Value(std::move(acl));
    if (metadata.sandboxProfileData) dict[kSandboxProfileDataKey] = Value(*metadata.sandboxProfileData);
    else dict.erase(kSandboxProfileDataKey);
    if (metadata.sandboxProfileDataValidationInfo)
        dict[kSandboxProfileDataValidationInfoKey] = Value(*metadata.sandboxProfileDataValidationInfo);
    else dict.erase(kSandboxProfileDataValidationInfoKey);
    dict[kMigratedKey] = Value(metadata.migrated);
    std::string path = appendingPathComponent(containerPath, kMetadataFileName);
    auto written = plist::writeXMLPropertyListAtomically(Value(std::move(dict)), path);
    if (!written) {
        Error e = written.error();
        if (!e.userInfo.contains(QuFilePathErrorKey)) e.userInfo[QuFilePathErrorKey] = Value(path);
        return failure(e);
    }
    return {};
}

}  // namespace veyla::containers
