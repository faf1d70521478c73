// Application bundles on disk and their code signatures: reading Info.plist and Signature.plist,
// sealing the bundle's files, the code hash, checking a signature, and signing.
//
// Items inside a bundle are reached one path component at a time without following links, so a
// link inside the bundle is read as a link and never leads out of it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Paths.h"
#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Value.h"

namespace veyla::codesigning {

class SealRecords;

inline constexpr const char* kInfoPlistPath = "Contents/Info.plist";
inline constexpr const char* kSignaturePlistPath = "Contents/Signature.plist";
inline constexpr const char* kExecutablesFolder = "Contents/Executables";

// Foundation's, which the bundle paths have always been made with.
using veyla::absoluteStandardPath;

struct BundleInfo {
    std::string path;  // absolute, standard form
    Dictionary info;   // Contents/Info.plist
    // The bundle folder as it was opened to read Info.plist: the signature and the seal are read
    // beneath it, and the sandbox's rule for the bundle is made from it, so that what was checked
    // is what is granted even if path leads elsewhere afterwards. Nothing: looked up by path.
    std::shared_ptr<const OpenFolder> folder;

    // The string values of Info.plist's keys, when present and strings.
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> bundleName() const;
    std::optional<std::string> bundleExecutable() const;
    std::optional<std::string> bundleVersion() const;
};

// The bundle at path: a folder whose name ends in ".app" holding Contents/Info.plist with a
// dictionary. Failure: a missing or unreadable path is a POSIX error; anything else that makes it
// no bundle is kNotABundleStatus with the reason.
Result<BundleInfo> readBundle(const std::string& path);

struct SealedItem {
    std::string hash;  // hex SHA-256 of a file's bytes, or of a link's target text
    bool isLink = false;
};
using Seal = std::map<std::string, SealedItem>;

// How far the seal's walk goes: far beyond any real bundle, so that a tree built to make the check
// slow or exhaust memory is refused quickly instead.
struct SealLimits {
    std::size_t maxDepth = 256;         // folder levels below the bundle ("Contents" is level 1)
    std::size_t maxEntries = 1000000;   // files, links and folders in all
};

// How the seal's walk comes by a regular file's digest: the file is the entry name of the open folder
// folderFd, relative its path in the bundle, st what fstatat said of it (no link followed). Unset:
// the file is opened with openSealedFile and its bytes hashed.
using FileDigester =
    std::function<Result<std::string>(int folderFd, const std::string& name, const std::string& relative, const struct stat& st)>;

// The regular file name of folderFd, opened without following a link; opened receives its status
// on the descriptor. Something else in its place by then: kSealBrokenStatus ("changed while it was
// sealed"); a failure to open, a POSIX error naming relative.
Result<FileDescriptor> openSealedFile(int folderFd, const std::string& name, const std::string& relative, struct stat& opened);

// Every file and link of the bundle by relative path, except Contents/Signature.plist. Folders are
// walked, each opened from its parent's descriptor, not sealed. Failure: an unreadable item (POSIX
// error naming it), an item that is neither file, link nor folder (kSealBrokenStatus naming it), or
// a bundle beyond the limits (kCodeCheckFailedStatus saying which).
Result<Seal> computeSeal(const std::string& bundlePath, const SealLimits& limits = {}, const FileDigester& digester = {});
// The same beneath the open bundle folder (its path() is the one messages name): the seal of the
// very folder held, whatever its path leads to now.
Result<Seal> computeSeal(const OpenFolder& bundle, const SealLimits& limits = {}, const FileDigester& digester = {});
// The seal as Signature.plist records it: relative path to hex digest.
Dictionary sealDictionary(const Seal& seal);

// Succeeds unless the main executable (Contents/Executables/<BundleExecutable>) is a link, or is
// reached through one, that leads outside the bundle or nowhere: the seal covers a link's text,
// not what it leads to, so such code would run unsealed (kSealBrokenStatus naming the target).
Status checkMainExecutable(const BundleInfo& bundle);

struct Signature {
    std::string identifier;
    std::optional<std::string> team;          // absent for an ad-hoc signature
    std::optional<Dictionary> entitlements;
    std::optional<std::string> requirement;   // designated requirement text, canonical form
    Dictionary seal;
    std::string codeHash;
    std::string stored;  // the bytes of Signature.plist it was read from ("": not read)

    Dictionary dictionary() const;  // the Signature.plist form
};

// The hex SHA-256 over the canonical serialisation of identifier, team, entitlements and seal.
std::string computeCodeHash(const std::string& identifier, const std::optional<std::string>& team,
                            const std::optional<Dictionary>& entitlements, const Dictionary& seal);
// The bytes the code hash is taken over (documented in docs/host.md).
std::string canonicalSignatureBytes(const std::string& identifier, const std::optional<std::string>& team,
                                    const std::optional<Dictionary>& entitlements, const Dictionary& seal);

// The bundle's signature; nothing when it has no Signature.plist (unsigned code). Failure:
// kSignatureMalformedStatus naming the fault, or a POSIX error when the file cannot be read. A file
// holding the very bytes known was read from gives known again, without parsing it anew.
Result<std::optional<Signature>> readSignature(const BundleInfo& bundle, const Signature* known = nullptr);

struct SignedBundle {
    BundleInfo bundle;
    std::optional<Signature> signature;
};

// readBundle and then readSignature, both files read through one descriptor of the bundle's
// Contents folder (opened once); the failures are theirs.
Result<SignedBundle> readSignedBundle(const std::string& path);
// The same for a bundle folder the caller opened (reached as folder.path(), absolute): nothing is
// looked up by path, so the result describes that folder and holds it.
Result<SignedBundle> readSignedBundle(OpenFolder folder);

// Checks that the signature is intact and the bundle still matches it: the code hash against the
// recorded contents (kCodeHashMismatchStatus), then the seal against the files on disk, beneath
// bundle.folder when it holds one
// (kSealBrokenStatus naming the first offending path in path order, and whether it was modified,
// added, removed or, for a link, retargeted). The files' digests come through records (a fresh one
// when none is given), which hold the last check's record and keep the new one: see VerifiedRecord.h.
Status checkSignature(const BundleInfo& bundle, const Signature& signature, SealRecords* records = nullptr);

struct SigningRequest {
    std::string identifier;
    std::optional<std::string> team;
    std::optional<Dictionary> entitlements;
    std::optional<std::string> requirementText;  // parsed and stored in canonical form
};

// Seals the bundle and writes Contents/Signature.plist atomically (a previous signature is replaced
// whole or left as it was). Returns the signature written.
Result<Signature> signBundle(const BundleInfo& bundle, const SigningRequest& request);

}  // namespace veyla::codesigning
