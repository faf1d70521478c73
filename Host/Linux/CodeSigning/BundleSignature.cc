#include "Linux/CodeSigning/BundleSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Paths.h"
#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/CodeSigning/RequirementLanguage.h"
#include "Linux/CodeSigning/Sha256.h"
#include "Linux/CodeSigning/VerifiedRecord.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/FileTree.h"
#include "Foundation/OpenFolder.h"
#include "PropertyList/PropertyList.h"

namespace veyla::codesigning {

namespace {

using veyla::FileDescriptor;

// Outcome of reading one regular file inside the bundle: its bytes, or the errno of the failure
// (ELOOP: a link on the way; EINVAL: the item is no regular file; EFBIG: larger than any such file
// may be).
struct FileRead {
    int error = 0;  // 0: bytes hold the contents
    std::string bytes;
};

FileRead readRegularFileBeneath(const OpenFolder& root, const std::string& rel) {
    auto bytes = root.readRegularFile(rel);
    if (bytes) return FileRead{0, std::move(*bytes)};
    return FileRead{bytes.error().domain == QuPOSIXErrorDomain ? static_cast<int>(bytes.error().code) : EIO, {}};
}

// Info.plist and Signature.plist are read through one descriptor of the Contents folder.
constexpr std::string_view kContentsFolder = "Contents";
constexpr std::string_view kInfoPlistName = "Info.plist";
constexpr std::string_view kSignaturePlistName = "Signature.plist";
static_assert(std::string_view(kInfoPlistPath) == "Contents/Info.plist" &&
              std::string_view(kSignaturePlistPath) == "Contents/Signature.plist");

// The bundle's Contents folder, or the errno of its failure as a read beneath it reports it.
struct ContentsOpened {
    int error = 0;
    std::optional<OpenFolder> folder;
};

ContentsOpened openContents(const OpenFolder& root) {
    auto contents = root.openFolder(kContentsFolder, true);
    if (contents) return ContentsOpened{0, std::move(*contents)};
    return ContentsOpened{contents.error().domain == QuPOSIXErrorDomain ? static_cast<int>(contents.error().code) : EIO, {}};
}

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

std::optional<std::string> stringValue(const Dictionary& dict, const char* key) {
    auto found = dict.find(key);
    if (found == dict.end() || !found->second.isString()) return std::nullopt;
    return found->second.string().str();
}

// ---- Canonical serialisation ----

void appendCounted(std::string& out, std::string_view bytes) {
    out += std::to_string(bytes.size());
    out.push_back(':');
    out.append(bytes);
}

void appendExactDouble(std::string& out, double d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", d);
    out += buffer;
    out.push_back(';');
}

void serialise(const Value& value, std::string& out) {
    switch (value.kind()) {
    case ValueKind::kString: out.push_back('s'); appendCounted(out, value.string()); return;
    case ValueKind::kInteger: out.push_back('i'); out += value.integer().toString(); out.push_back(';'); return;
    case ValueKind::kReal: out.push_back('r'); appendExactDouble(out, value.real()); return;
    case ValueKind::kBoolean: out += value.boolean() ? "b1" : "b0"; return;
    case ValueKind::kDate: out.push_back('d'); appendExactDouble(out, value.date().secondsSinceReferenceDate); return;
    case ValueKind::kData: {
        const Data& data = value.data();
        out.push_back('x');
        appendCounted(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        return;
    }
    case ValueKind::kArray:
        out.push_back('a');
        out += std::to_string(value.array().size());
        out.push_back('[');
        for (const auto& element : value.array()) serialise(element, out);
        out.push_back(']');
        return;
    case ValueKind::kDictionary:
        out.push_back('m');
        out += std::to_string(value.dictionary().size());
        out.push_back('{');
        for (const auto& [key, element] : value.dictionary()) {
            appendCounted(out, key);
            serialise(element, out);
        }
        out.push_back('}');
        return;
    }
}

}  // namespace

std::string absoluteStandardPath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.front() == '~') return standardizePath(path);
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return standardizePath(path);
        buffer.resize(buffer.size() * 2);
    }
    return standardizePath(appendingPathComponent(buffer.data(), path));
}

std::optional<std::string> BundleInfo::bundleIdentifier() const { return stringValue(info, "BundleIdentifier"); }
std::optional<std::string> BundleInfo::bundleName() const { return stringValue(info, "BundleName"); }
std::optional<std::string> BundleInfo::bundleExecutable() const { return stringValue(info, "BundleExecutable"); }
std::optional<std::string> BundleInfo::bundleVersion() const { return stringValue(info, "BundleVersion"); }

namespace {

// Info.plist of the bundle in root, reached as bundle.path; contents receives its Contents folder.
Result<BundleInfo> readBundleInfoIn(OpenFolder root, BundleInfo bundle, ContentsOpened& contents) {
    contents = openContents(root);
    auto read = readInContents(contents, kInfoPlistName);
    switch (read.error) {
    case 0: break;
    case ENOENT:
    case ENOTDIR: return failure(notABundle(std::string(kInfoPlistPath) + " is missing"));
    case ELOOP: return failure(notABundle(std::string(kInfoPlistPath) + " is reached through a symbolic link"));
    case EINVAL: return failure(notABundle(std::string(kInfoPlistPath) + " is not a regular file"));
    default: {
        std::string infoPath = appendingPathComponent(bundle.path, kInfoPlistPath);
        return failure(Error::posix(read.error, "cannot read " + std::string(kInfoPlistPath), infoPath));
    }
    }
    auto parsed = plist::readPropertyList(read.bytes);
    if (!parsed) return failure(notABundle(std::string(kInfoPlistPath) + " is malformed: " + parsed.error().description()));
    if (!parsed->isDictionary()) return failure(notABundle(std::string(kInfoPlistPath) + " does not hold a dictionary"));
    bundle.info = std::move(parsed->dictionary());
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
    if (!bundle.path.ends_with(".app")) return failure(notABundle("the name does not end in \".app\""));
    if (!root) return failure(Error::posix(static_cast<int>(root.error().code), {}, bundle.path));
    return readBundleInfoIn(std::move(*root), std::move(bundle), contents);
}

Result<std::optional<Signature>> readSignatureIn(const ContentsOpened& contents, const BundleInfo& bundle,
                                                 const Signature* known = nullptr);

}  // namespace

Result<BundleInfo> readBundle(const std::string& path) {
    ContentsOpened contents;
    return readBundleInfo(path, contents);
}

Result<SignedBundle> readSignedBundle(const std::string& path) {
    ContentsOpened contents;
    auto bundle = readBundleInfo(path, contents);
    if (!bundle) return failure(bundle.error());
    auto signature = readSignatureIn(contents, *bundle);
    if (!signature) return failure(signature.error());
    return SignedBundle{std::move(*bundle), std::move(*signature)};
}

Result<SignedBundle> readSignedBundle(OpenFolder folder) {
    BundleInfo info;
    info.path = standardizePath(folder.path());
    if (!info.path.ends_with(".app")) return failure(notABundle("the name does not end in \".app\""));
    ContentsOpened contents;
    auto bundle = readBundleInfoIn(std::move(folder), std::move(info), contents);
    if (!bundle) return failure(bundle.error());
    auto signature = readSignatureIn(contents, *bundle);
    if (!signature) return failure(signature.error());
    return SignedBundle{std::move(*bundle), std::move(*signature)};
}

Result<FileDescriptor> openSealedFile(int folderFd, const std::string& name, const std::string& relative, struct stat& opened) {
    FileDescriptor file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        int saved = file ? EINVAL : errno;
        if (saved == EINVAL || saved == ELOOP)
            return failure(Error::osStatus(kSealBrokenStatus, "\"" + relative + "\" changed while it was sealed"));
        return failure(Error::posix(saved, "cannot read " + relative, relative));
    }
    return file;
}

Result<Seal> computeSeal(const std::string& bundlePath, const SealLimits& limits, const FileDigester& digester) {
    auto bundleFolder = OpenFolder::open(bundlePath);
    if (!bundleFolder) return failure(Error::posix(static_cast<int>(bundleFolder.error().code), {}, bundlePath));
    return computeSeal(*bundleFolder, limits, digester);
}

Result<Seal> computeSeal(const OpenFolder& bundle, const SealLimits& limits, const FileDigester& digester) {
    const std::string& bundlePath = bundle.path();
    // "." of the folder held: the same folder, whatever its path leads to now.
    auto bundleFolder = bundle.openFolder("");
    if (!bundleFolder) return failure(Error::posix(static_cast<int>(bundleFolder.error().code), {}, bundlePath));
    // Each folder is opened from its parent's descriptor, so the walk costs one step per folder
    // whatever the depth. A pending folder keeps its parent open until it is opened itself; the
    // walk goes depth first, so no more folders are open than the depth.
    struct Pending {
        std::shared_ptr<const OpenFolder> parent;  // nothing: the bundle itself
        std::string name;
        std::string rel;
        std::size_t depth;
    };
    auto root = std::make_shared<const OpenFolder>(std::move(*bundleFolder));
    Seal seal;
    std::size_t entries = 0;
    std::vector<Pending> pending;
    pending.push_back({nullptr, "", "", 0});
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        const std::string& folder = next.rel;
        std::string shownFolder = folder.empty() ? bundlePath : folder;
        std::shared_ptr<const OpenFolder> current = root;
        if (next.parent) {
            auto child = next.parent->openFolder(next.name);
            if (!child)
                return failure(Error::posix(static_cast<int>(child.error().code), "cannot open folder " + shownFolder, shownFolder));
            current = std::make_shared<const OpenFolder>(std::move(*child));
            next.parent.reset();
        }
        // Listed through a duplicate descriptor, which needs only read permission on the folder.
        FileDescriptor folderFd(::dup(current->fd()));
        if (!folderFd) return failure(Error::posix(errno, "cannot open folder " + shownFolder, shownFolder));
        const int dfd = current->fd();
        std::vector<std::string> names;
        {
            auto listing = FolderStream::adopt(std::move(folderFd), shownFolder);
            if (!listing)
                return failure(Error::posix(static_cast<int>(listing.error().code), "cannot list folder " + shownFolder, shownFolder));
            for (;;) {
                auto entry = listing->next();
                if (!entry)
                    return failure(Error::posix(static_cast<int>(entry.error().code), "cannot list folder " + shownFolder, shownFolder));
                if (!*entry) break;
                if (++entries > limits.maxEntries)
                    return failure(Error::osStatus(kCodeCheckFailedStatus, "cannot seal the bundle: it holds more than " +
                                                                               std::to_string(limits.maxEntries) + " items"));
                names.push_back(std::move((*entry)->name));
            }
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            std::string rel = folder.empty() ? name : folder + "/" + name;
            if (rel == kSignaturePlistPath) continue;
            struct stat st;
            if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int saved = errno;
                return failure(Error::posix(saved, "cannot examine " + rel, rel));
            }
            if (S_ISDIR(st.st_mode)) {
                if (next.depth + 1 > limits.maxDepth)
                    return failure(Error::osStatus(kCodeCheckFailedStatus, "cannot seal the bundle: its folders are nested deeper than " +
                                                                               std::to_string(limits.maxDepth) + " levels"));
                pending.push_back({current, name, rel, next.depth + 1});
            } else if (S_ISLNK(st.st_mode)) {
                std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
                ssize_t length;
                while ((length = ::readlinkat(dfd, name.c_str(), target.data(), target.size())) ==
                       static_cast<ssize_t>(target.size()))
                    target.resize(target.size() * 2);
                if (length < 0) {
                    int saved = errno;
                    return failure(Error::posix(saved, "cannot read link " + rel, rel));
                }
                seal[rel] = {sha256Hex(std::string_view(target.data(), static_cast<std::size_t>(length))), true};
            } else if (S_ISREG(st.st_mode)) {
                auto hash = [&]() -> Result<std::string> {
                    if (digester) return digester(dfd, name, rel, st);
                    struct stat opened;
                    auto file = openSealedFile(dfd, name, rel, opened);
                    if (!file) return failure(file.error());
                    return sha256HexOfDescriptor(file->get(), rel);
                }();
                if (!hash) return failure(hash.error());
                seal[rel] = {std::move(*hash), false};
            } else {
                return failure(Error::osStatus(kSealBrokenStatus,
                                               "cannot seal \"" + rel + "\": it is not a file, a link or a folder"));
            }
        }
    }
    return seal;
}

Dictionary sealDictionary(const Seal& seal) {
    Dictionary dict;
    for (const auto& [path, item] : seal) dict.emplace(path, Value(item.hash));
    return dict;
}

Dictionary Signature::dictionary() const {
    Dictionary dict;
    dict["Identifier"] = Value(identifier);
    if (team) dict["TeamIdentifier"] = Value(*team);
    if (entitlements) dict["Entitlements"] = Value(*entitlements);
    if (requirement) dict["Requirement"] = Value(*requirement);
    dict["Seal"] = Value(seal);
    dict["CodeHash"] = Value(codeHash);
    return dict;
}

std::string canonicalSignatureBytes(const std::string& identifier, const std::optional<std::string>& team,
                                    const std::optional<Dictionary>& entitlements, const Dictionary& seal) {
    std::string out = "veyla-code-signature-1\n";
    out += "identifier ";
    appendCounted(out, identifier);
    out += "\nteam ";
    if (team) appendCounted(out, *team); else out.push_back('-');
    out += "\nentitlements ";
    if (entitlements) serialise(Value(*entitlements), out); else out.push_back('-');
    out += "\nseal ";
    out += std::to_string(seal.size());
    out.push_back('\n');
    for (const auto& [path, hash] : seal) {
        appendCounted(out, path);
        out.push_back(' ');
        serialise(hash, out);
        out.push_back('\n');
    }
    return out;
}

std::string computeCodeHash(const std::string& identifier, const std::optional<std::string>& team,
                            const std::optional<Dictionary>& entitlements, const Dictionary& seal) {
    return sha256Hex(canonicalSignatureBytes(identifier, team, entitlements, seal));
}

Result<std::optional<Signature>> readSignature(const BundleInfo& bundle, const Signature* known) {
    if (bundle.folder) return readSignatureIn(openContents(*bundle.folder), bundle, known);
    auto root = OpenFolder::open(bundle.path);
    if (!root) return failure(Error::posix(static_cast<int>(root.error().code), {}, bundle.path));
    return readSignatureIn(openContents(*root), bundle, known);
}

namespace {

Result<std::optional<Signature>> readSignatureIn(const ContentsOpened& contents, const BundleInfo& bundle, const Signature* known) {
    auto read = readInContents(contents, kSignaturePlistName);
    switch (read.error) {
    case 0: break;
    case ENOENT: return std::optional<Signature>();
    case ELOOP: return failure(malformedSignature("is reached through a symbolic link"));
    case EINVAL: return failure(malformedSignature("is not a regular file"));
    default: {
        std::string signaturePath = appendingPathComponent(bundle.path, kSignaturePlistPath);
        return failure(Error::posix(read.error, "cannot read " + std::string(kSignaturePlistPath), signaturePath));
    }
    }
    if (known && !known->stored.empty() && read.bytes == known->stored) return std::optional<Signature>(*known);
    auto parsed = plist::readPropertyList(read.bytes);
    if (!parsed) return failure(malformedSignature("is malformed: " + parsed.error().description()));
    if (!parsed->isDictionary()) return failure(malformedSignature("does not hold a dictionary"));
    Dictionary& dict = parsed->dictionary();
    auto missing = [](const char* key, const char* kind) {
        return malformedSignature(std::string("has no ") + kind + " \"" + key + "\"");
    };
    auto present = [&](const char* key) { return dict.find(key) != dict.end(); };

    Signature signature;
    auto identifier = stringValue(dict, "Identifier");
    if (!identifier || identifier->empty()) return failure(missing("Identifier", "string"));
    signature.identifier = *identifier;
    if (present("TeamIdentifier")) {
        auto team = stringValue(dict, "TeamIdentifier");
        if (!team || team->empty()) return failure(missing("TeamIdentifier", "string"));
        signature.team = *team;
    }
    // The parsed document is thrown away after this: its dictionaries are taken, not copied.
    if (present("Entitlements")) {
        Value& entitlements = dict.at("Entitlements");
        if (!entitlements.isDictionary()) return failure(missing("Entitlements", "dictionary"));
        signature.entitlements = std::move(entitlements.dictionary());
    }
    if (present("Requirement")) {
        auto text = stringValue(dict, "Requirement");
        if (!text) return failure(missing("Requirement", "string"));
        auto parsedRequirement = parseRequirement(*text);
        if (!parsedRequirement)
            return failure(malformedSignature("has an invalid \"Requirement\": " + parsedRequirement.error().description()));
        signature.requirement = *text;
    }
    Value* seal = present("Seal") ? &dict.at("Seal") : nullptr;
    if (!seal || !seal->isDictionary()) return failure(missing("Seal", "dictionary"));
    for (const auto& [path, hash] : seal->dictionary())
        if (!hash.isString()) return failure(malformedSignature("has a \"Seal\" entry that is no string: \"" + path + "\""));
    signature.seal = std::move(seal->dictionary());
    auto codeHash = stringValue(dict, "CodeHash");
    if (!codeHash) return failure(missing("CodeHash", "string"));
    signature.codeHash = *codeHash;
    signature.stored = std::move(read.bytes);
    return std::optional<Signature>(std::move(signature));
}

}  // namespace

Status checkMainExecutable(const BundleInfo& bundle) {
    auto name = bundle.bundleExecutable();
    if (!name || name->empty()) return {};
    const std::string relative = std::string(kExecutablesFolder) + "/" + *name;
    const std::string path = appendingPathComponent(bundle.path, relative);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};  // nothing runs, so nothing escapes the seal
    // Only the link is sealed, never what it leads to: where it leads must be sealed too.
    char* resolved = ::realpath(path.c_str(), nullptr);
    char* root = ::realpath(bundle.path.c_str(), nullptr);
    bool inside = resolved && root && pathIsInside(resolved, root) && std::string_view(resolved) != root;
    std::string target = resolved ? resolved : "";
    std::free(resolved);
    std::free(root);
    if (inside) return {};
    if (target.empty())
        return failure(Error::osStatus(kSealBrokenStatus, "the main executable \"" + relative + "\" is a link that leads nowhere"));
    return failure(Error::osStatus(kSealBrokenStatus, "the main executable \"" + relative + "\" is a link to " + target +
                                                          ", outside the bundle"));
}

Status checkSignature(const BundleInfo& bundle, const Signature& signature, SealRecords* records) {
    if (computeCodeHash(signature.identifier, signature.team, signature.entitlements, signature.seal) !=
        signature.codeHash)
        return failure(Error::osStatus(kCodeHashMismatchStatus, std::string("the code hash does not match ") +
                                                                    kSignaturePlistPath + " (it was changed after signing)"));
    if (auto executable = checkMainExecutable(bundle); !executable) return executable;
    SealRecords own;
    SealRecords& memory = records ? *records : own;
    memory.begin(bundle.path, bundle.folder.get());
    FileDigester digester = [&memory](int folderFd, const std::string& name, const std::string& relative, const struct stat& st) {
        return memory.digest(folderFd, name, relative, st);
    };
    auto current = bundle.folder ? computeSeal(*bundle.folder, {}, digester) : computeSeal(bundle.path, {}, digester);
    if (!current) {
        memory.abandon();
        return failure(current.error());
    }
    memory.finish();

    auto broken = [](const std::string& what) {
        return failure(Error::osStatus(kSealBrokenStatus, "the seal is broken: " + what));
    };
    auto recorded = signature.seal.begin();
    auto found = current->begin();
    while (recorded != signature.seal.end() || found != current->end()) {
        if (found == current->end() || (recorded != signature.seal.end() && recorded->first < found->first))
            return broken("\"" + recorded->first + "\" was removed");
        if (recorded == signature.seal.end() || found->first < recorded->first)
            return broken("\"" + found->first + "\" was added");
        if (recorded->second.string() != found->second.hash) {
            if (found->second.isLink) return broken("link \"" + found->first + "\" was retargeted");
            return broken("\"" + found->first + "\" was modified");
        }
        ++recorded;
        ++found;
    }
    return {};
}

Result<Signature> signBundle(const BundleInfo& bundle, const SigningRequest& request) {
    if (request.identifier.empty()) return failure(Error::osStatus(kSignatureMalformedStatus, "the identifier is empty"));
    if (request.team && request.team->empty())
        return failure(Error::osStatus(kSignatureMalformedStatus, "the team identifier is empty"));
    Signature signature;
    signature.identifier = request.identifier;
    signature.team = request.team;
    signature.entitlements = request.entitlements;
    if (request.requirementText) {
        auto parsed = parseRequirement(*request.requirementText);
        if (!parsed) return failure(parsed.error());
        signature.requirement = requirementText(*parsed);
    }
    if (auto executable = checkMainExecutable(bundle); !executable) return failure(executable.error());
    auto seal = computeSeal(bundle.path);
    if (!seal) return failure(seal.error());
    signature.seal = sealDictionary(*seal);
    signature.codeHash = computeCodeHash(signature.identifier, signature.team, signature.entitlements, signature.seal);
    auto written = plist::writeXMLPropertyListAtomically(Value(signature.dictionary()),
                                                         appendingPathComponent(bundle.path, kSignaturePlistPath));
    if (!written) return failure(written.error());
    return signature;
}

}  // namespace veyla::codesigning
