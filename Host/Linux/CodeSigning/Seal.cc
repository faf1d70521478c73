// The seal: every file and link of a bundle by its path in the bundle, with its digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Foundation/FileDescriptor.h"
#include "Foundation/FileIO.h"
#include "Foundation/FileTree.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/CodeSigning/Sha256.h"

namespace veyla::codesigning {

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
    // "." of the folder held: the same folder, whatever its path leads to now. Its path for the
    // walk is empty, so that what the walk names is named by its path in the bundle.
    FileDescriptor self(::openat(bundle.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self) return failure(Error::posix(errno, {}, bundlePath));
    const OpenFolder top(std::move(self), "");
    // Each folder's entries in byte order, each folder opened from its parent's descriptor, a few
    // dozen open however deep; the walk counts the items as it lists them and stops at the bound.
    FileTreeOptions options;
    options.sorted = true;
    options.maxEntries = limits.maxEntries;
    options.maxDepth = limits.maxDepth + 1;  // the visit below refuses first, in the seal's words
    Seal seal;
    std::optional<Error> refused;
    WalkHooks hooks;
    hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
        const std::string rel(entry.relative);
        if (rel == kSignaturePlistPath) return WalkStep::skip;
        const struct stat& st = entry.status;
        const std::string name(entry.name);
        auto refuse = [&](Error e) {
            refused = std::move(e);
            return WalkStep::stop;
        };
        if (S_ISDIR(st.st_mode)) {
            if (entry.depth > limits.maxDepth)
                return refuse(Error::osStatus(kCodeCheckFailedStatus, "cannot seal the bundle: its folders are nested deeper than " +
                                                                          std::to_string(limits.maxDepth) + " levels"));
            return WalkStep::proceed;
        }
        if (S_ISLNK(st.st_mode)) {
            auto target = readLinkAt(entry.folder, name, rel);
            if (!target) return refuse(std::move(target.error()));
            seal[rel] = {sha256Hex(*target), true};
            return WalkStep::proceed;
        }
        if (!S_ISREG(st.st_mode))
            return refuse(Error::osStatus(kSealBrokenStatus, "cannot seal \"" + rel + "\": it is not a file, a link or a folder"));
        auto hash = [&]() -> Result<std::string> {
            if (digester) return digester(entry.folder, name, rel, st);
            struct stat opened;
            auto file = openSealedFile(entry.folder, name, rel, opened);
            if (!file) return failure(file.error());
            return sha256HexOfDescriptor(file->get(), rel);
        }();
        if (!hash) return refuse(std::move(hash.error()));
        seal[rel] = {std::move(*hash), false};
        return WalkStep::proceed;
    };
    Status walked = walkTree(top, options, hooks);
    if (refused) return failure(std::move(*refused));
    if (walked) return seal;
    // What the walk itself met, in the seal's words: the bound, or a folder that could not be
    // opened, listed or examined (named by its path in the bundle).
    const Error& e = walked.error();
    if (e.code == E2BIG)
        return failure(Error::osStatus(kCodeCheckFailedStatus,
                                       "cannot seal the bundle: it holds more than " + std::to_string(limits.maxEntries) + " items"));
    auto where = e.userInfo.find(QuFilePathErrorKey);
    std::string shown = where == e.userInfo.end() ? std::string() : where->second.string().str();
    if (shown.empty()) shown = bundlePath;
    const bool examining = e.localizedDescription.starts_with("cannot examine ");
    return failure(Error::posix(static_cast<int>(e.code), (examining ? "cannot examine " : "cannot open folder ") + shown, shown));
}

Dictionary sealDictionary(const Seal& seal) {
    Dictionary dict;
    for (const auto& [path, item] : seal) dict.emplace(path, Value(item.hash));
    return dict;
}

}  // namespace veyla::codesigning
