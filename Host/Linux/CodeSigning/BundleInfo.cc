// Reading a bundle: its folder, its Contents folder and Info.plist.
#include <sys/stat.h>

#include <cerrno>

#include "Foundation/Paths.h"
#include "Linux/CodeSigning/BundleInternals.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "PropertyList/PropertyList.h"

namespace veyla::codesigning {

namespace bundle {

// Turns a failure into a bare errno so that callers can switch on it. A POSIX error keeps its
// code, and an error of another domain becomes EIO because its code would mean something else as
// an errno.
FileRead readRegularFileBeneath(const OpenFolder& root, const std::string& rel) {
    auto bytes = root.readRegularFile(rel);
    if (bytes) return FileRead{0, std::move(*bytes)};
    return FileRead{bytes.error().domain == QuPOSIXErrorDomain ? static_cast<int>(bytes.error().code) : EIO, {}};
}

// Reads open kContentsFolder and then a short name, while messages and the writing in signBundle
// use these full paths. A change to either full path stops the build here, and the short names
// must then change along with it.
static_assert(std::string_view(kInfoPlistPath) == "Contents/Info.plist" &&
              std::string_view(kSignaturePlistPath) == "Contents/Signature.plist");

// A failure is kept in the result instead of being returned as an error. readInContents later
// hands it out as the outcome of the file asked for, so callers need a single switch for both
// steps.
ContentsOpened openContents(const OpenFolder& root) {
    auto contents = root.openFolder(kContentsFolder, true);
    if (contents) return ContentsOpened{0, std::move(*contents)};
    return ContentsOpened{contents.error().domain == QuPOSIXErrorDomain ? static_cast<int>(contents.error().code) : EIO, {}};
}

// With no open folder, the folder's errno stands in for the file's: a bundle without Contents
// gives ENOENT, which readBundleInfoIn reports as a missing Info.plist.
FileRead readInContents(const ContentsOpened& contents, std::string_view name) {
    if (!contents.folder) return FileRead{contents.error, {}};
    return readRegularFileBeneath(*contents.folder, std::string(name));
}

Error notABundle(const std::string& reason) {
    return Error::osStatus(kNotABundleStatus, "not an application bundle: " + reason);
}

Error malformedSignature(const std::string& reason) {
    return Error::osStatus(kSignatureMalformedStatus, std::string(kSignaturePlistPath) + " " + reason);
}

// An absent key and a value of another kind both give nullopt. A caller that must tell them apart
// tests for the key first, as readSignatureIn does for its optional keys.
std::optional<std::string> stringValue(const Dictionary& dict, const char* key) {
    auto found = dict.find(key);
    if (found == dict.end() || !found->second.isString()) return std::nullopt;
    return found->second.string().str();
}

// Info.plist of the bundle in root, reached as bundle.path; contents receives its Contents folder.
Result<BundleInfo> readBundleInfoIn(OpenFolder root, BundleInfo bundle, ContentsOpened& contents) {
    // Filled before Info.plist is read, so that the caller can pass the same open folder to
    // readSignatureIn and both files come from one Contents folder, even if it is replaced in
    // between.
    contents = openContents(root);
    auto read = readInContents(contents, kInfoPlistName);
    switch (read.error) {
    case 0: break;
    case ENOENT:
    // ENOTDIR means that something other than a folder stands on the way, so there can be no
    // Info.plist beneath it.
    case ENOTDIR: return failure(notABundle(std::string(kInfoPlistPath) + " is missing"));
    case ELOOP: return failure(notABundle(std::string(kInfoPlistPath) + " is reached through a symbolic link"));
    case EINVAL: return failure(notABundle(std::string(kInfoPlistPath) + " is not a regular file"));
    // Other failures, such as EACCES, don't show that this is no bundle, so they stay POSIX errors
    // and carry the full path.
    default: {
        std::string infoPath = appendingPathComponent(bundle.path, kInfoPlistPath);
        return failure(Error::posix(read.error, "cannot read " + std::string(kInfoPlistPath), infoPath));
    }
    }
    auto parsed = plist::readPropertyList(read.bytes);
    if (!parsed) return failure(notABundle(std::string(kInfoPlistPath) + " is malformed: " + parsed.error().description()));
    if (!parsed->isDictionary()) return failure(notABundle(std::string(kInfoPlistPath) + " does not hold a dictionary"));
    bundle.info = std::move(parsed->dictionary());
    // Moved in last, once nothing can fail any more. Copies of the BundleInfo share this one open
    // folder.
    bundle.folder = std::make_shared<const OpenFolder>(std::move(root));
    return bundle;
}

// Info.plist of the bundle at path; contents receives the bundle's Contents folder.
Result<BundleInfo> readBundleInfo(const std::string& path, ContentsOpened& contents) {
    BundleInfo bundle;
    bundle.path = absoluteStandardPath(path);
    auto root = OpenFolder::open(bundle.path);
    if (!root) {
        // Told apart only now: a path that is missing, no folder or misnamed is reported as such.
        struct stat st;
        if (::stat(bundle.path.c_str(), &st) != 0) return failure(Error::posix(errno, {}, bundle.path));
        if (!S_ISDIR(st.st_mode)) return failure(notABundle("not a folder"));
    }
    // Tested after the lookup above, so a missing "/tmp/none" gives ENOENT, while an existing
    // folder "/tmp/none" gives the complaint about its name.
    if (!bundle.path.ends_with(".app")) return failure(notABundle("the name does not end in \".app\""));
    // Reached when the path is a folder with a fitting name that still could not be opened, for
    // instance for lack of permission.
    if (!root) return failure(Error::posix(static_cast<int>(root.error().code), {}, bundle.path));
    return readBundleInfoIn(std::move(*root), std::move(bundle), contents);
}

}  // namespace bundle

// An empty string counts as present in these four getters; checkMainExecutable tests for it
// itself.
std::optional<std::string> BundleInfo::bundleIdentifier() const { return bundle::stringValue(info, "BundleIdentifier"); }
std::optional<std::string> BundleInfo::bundleName() const { return bundle::stringValue(info, "BundleName"); }
std::optional<std::string> BundleInfo::bundleExecutable() const { return bundle::stringValue(info, "BundleExecutable"); }
std::optional<std::string> BundleInfo::bundleVersion() const { return bundle::stringValue(info, "BundleVersion"); }

// The Contents folder is let go on return. A later readSignature opens it again beneath
// bundle.folder.
Result<BundleInfo> readBundle(const std::string& path) {
    bundle::ContentsOpened contents;
    return bundle::readBundleInfo(path, contents);
}

}  // namespace veyla::codesigning
