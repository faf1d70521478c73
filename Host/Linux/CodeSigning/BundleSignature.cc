// Signatures: reading Signature.plist, the code hash, verifying a bundle against its signature and
// signing one. Info.plist is read in BundleInfo.cc, the seal made in Seal.cc, the canonical form
// in CanonicalForm.cc.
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
#include "Linux/CodeSigning/BundleInternals.h"
#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/CodeSigning/RequirementLanguage.h"
#include "Linux/CodeSigning/Sha256.h"
#include "Linux/CodeSigning/VerifiedRecord.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/OpenFolder.h"
#include "PropertyList/PropertyList.h"

namespace veyla::codesigning {

using namespace bundle;

// The order matters: readBundleInfo fills contents, which readSignatureIn then reads from. A
// bundle without Signature.plist still succeeds, with signature left empty.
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
    // Taken before folder is moved away below. The name has to be tested here because
    // readBundleInfoIn does not look at it.
    info.path = standardizePath(folder.path());
    if (!info.path.ends_with(".app")) return failure(notABundle("the name does not end in \".app\""));
    ContentsOpened contents;
    auto bundle = readBundleInfoIn(std::move(folder), std::move(info), contents);
    if (!bundle) return failure(bundle.error());
    auto signature = readSignatureIn(contents, *bundle);
    if (!signature) return failure(signature.error());
    return SignedBundle{std::move(*bundle), std::move(*signature)};
}

// Absent optional values leave their key out instead of writing an empty one, since
// readSignatureIn refuses an empty TeamIdentifier. The stored bytes are not part of this form.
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

// Builds a text in which each variable part is counted or tagged, so two different inputs can't
// run together into the same bytes. Identifier "com.a" with no team, no entitlements and an empty
// seal gives the lines "veyla-code-signature-1", "identifier 5:com.a", "team -", "entitlements -"
// and "seal 0", each ended by a newline.
std::string canonicalSignatureBytes(const std::string& identifier, const std::optional<std::string>& team,
                                    const std::optional<Dictionary>& entitlements, const Dictionary& seal) {
    std::string out = "veyla-code-signature-1\n";
    out += "identifier ";
    appendCounted(out, identifier);
    out += "\nteam ";
    // The "-" for an absent value can't be mistaken for a present one: a counted string starts
    // with a digit and a serialised dictionary with "m".
    if (team) appendCounted(out, *team); else out.push_back('-');
    out += "\nentitlements ";
    if (entitlements) serialise(Value(*entitlements), out); else out.push_back('-');
    out += "\nseal ";
    out += std::to_string(seal.size());
    out.push_back('\n');
    // Path "a" with digest "ff" becomes the line "1:a s2:ff". The entries follow the dictionary's
    // own order, which is therefore part of what is hashed.
    for (const auto& [path, hash] : seal) {
        appendCounted(out, path);
        out.push_back(' ');
        serialise(hash, out);
        out.push_back('\n');
    }
    return out;
}

// Signing and checking both come through here. Any change to the bytes hashed makes signatures
// already written fail with kCodeHashMismatchStatus.
std::string computeCodeHash(const std::string& identifier, const std::optional<std::string>& team,
                            const std::optional<Dictionary>& entitlements, const Dictionary& seal) {
    return sha256Hex(canonicalSignatureBytes(identifier, team, entitlements, seal));
}

// Prefers the folder held since Info.plist was read, so the signature belongs to that same folder
// even if the path now leads elsewhere. The path is looked up when no folder is held.
Result<std::optional<Signature>> readSignature(const BundleInfo& bundle, const Signature* known) {
    if (bundle.folder) return readSignatureIn(openContents(*bundle.folder), bundle, known);
    auto root = OpenFolder::open(bundle.path);
    if (!root) return failure(Error::posix(static_cast<int>(root.error().code), {}, bundle.path));
    return readSignatureIn(openContents(*root), bundle, known);
}

Result<std::optional<Signature>> bundle::readSignatureIn(const ContentsOpened& contents, const BundleInfo& bundle, const Signature* known) {
    auto read = readInContents(contents, kSignaturePlistName);
    switch (read.error) {
    case 0: break;
    // No file means unsigned code, which is a success with an empty value; callers must test the
    // optional as well as the result.
    case ENOENT: return std::optional<Signature>();
    case ELOOP: return failure(malformedSignature("is reached through a symbolic link"));
    case EINVAL: return failure(malformedSignature("is not a regular file"));
    default: {
        std::string signaturePath = appendingPathComponent(bundle.path, kSignaturePlistPath);
        return failure(Error::posix(read.error, "cannot read " + std::string(kSignaturePlistPath), signaturePath));
    }
    }
    // Comparing the whole contents makes it sound to skip parsing. The test for empty matters: a
    // signature that was not read from a file, such as the one signBundle returns, has empty
    // stored bytes and would otherwise match an empty Signature.plist.
    if (known && !known->stored.empty() && read.bytes == known->stored) return std::optional<Signature>(*known);
    auto parsed = plist::readPropertyList(read.bytes);
    if (!parsed) return failure(malformedSignature("is malformed: " + parsed.error().description()));
    if (!parsed->isDictionary()) return failure(malformedSignature("does not hold a dictionary"));
    Dictionary& dict = parsed->dictionary();
    // Used both for an absent key and for one of the wrong kind, so a number under "Identifier" is
    // also reported as having no string "Identifier".
    auto missing = [](const char* key, const char* kind) {
        return malformedSignature(std::string("has no ") + kind + " \"" + key + "\"");
    };
    auto present = [&](const char* key) { return dict.find(key) != dict.end(); };

    Signature signature;
    auto identifier = stringValue(dict, "Identifier");
    if (!identifier || identifier->empty()) return failure(missing("Identifier", "string"));
    signature.identifier = *identifier;
    // Absence is allowed, but a key that is there must hold a non-empty string. Testing for
    // presence first keeps a wrong kind from passing as an absent team.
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
        // Parsed to refuse bad text early; the parsed form is dropped and the text is kept as it
        // was recorded.
        auto parsedRequirement = parseRequirement(*text);
        if (!parsedRequirement)
            return failure(malformedSignature("has an invalid \"Requirement\": " + parsedRequirement.error().description()));
        signature.requirement = *text;
    }
    Value* seal = present("Seal") ? &dict.at("Seal") : nullptr;
    if (!seal || !seal->isDictionary()) return failure(missing("Seal", "dictionary"));
    // checkSignature calls string() on these values without testing their kind, so it relies on
    // this loop for signatures read from disk.
    for (const auto& [path, hash] : seal->dictionary())
        if (!hash.isString()) return failure(malformedSignature("has a \"Seal\" entry that is no string: \"" + path + "\""));
    signature.seal = std::move(seal->dictionary());
    // Recorded here without being compared with the contents; that comparison belongs to
    // checkSignature.
    auto codeHash = stringValue(dict, "CodeHash");
    if (!codeHash) return failure(missing("CodeHash", "string"));
    signature.codeHash = *codeHash;
    // Kept so that a later call given this signature as known can recognise an unchanged file.
    signature.stored = std::move(read.bytes);
    return std::optional<Signature>(std::move(signature));
}


// Resolves both the executable and the bundle folder to real paths and requires the first to lie
// beneath the second. An ordinary file passes the same way as a link that stays inside. A bundle
// that names no executable passes too.
Status checkMainExecutable(const BundleInfo& bundle) {
    auto name = bundle.bundleExecutable();
    if (!name || name->empty()) return {};
    const std::string relative = std::string(kExecutablesFolder) + "/" + *name;
    const std::string path = appendingPathComponent(bundle.path, relative);
    struct stat st;
    // lstat does not follow a final link, so a dangling link counts as existing and goes on to be
    // refused below.
    if (::lstat(path.c_str(), &st) != 0) return {};  // nothing runs, so nothing escapes the seal
    // Only the link is sealed, never what it leads to: where it leads must be sealed too.
    char* resolved = ::realpath(path.c_str(), nullptr);
    // The bundle's own path may run through links. If /apps leads to /opt/apps, the executable of
    // /apps/X.app resolves beneath /opt/apps/X.app and would seem to be outside if compared with
    // the unresolved path.
    char* root = ::realpath(bundle.path.c_str(), nullptr);
    // The null tests come first because either realpath may have failed. A link to the bundle
    // folder itself is refused as well.
    bool inside = resolved && root && pathIsInside(resolved, root) && std::string_view(resolved) != root;
    // Copied before the buffer is freed, for the messages below. Empty means that the path could
    // not be resolved.
    std::string target = resolved ? resolved : "";
    std::free(resolved);
    std::free(root);
    if (inside) return {};
    if (target.empty())
        return failure(Error::osStatus(kSealBrokenStatus, "the main executable \"" + relative + "\" is a link that leads nowhere"));
    return failure(Error::osStatus(kSealBrokenStatus, "the main executable \"" + relative + "\" is a link to " + target +
                                                          ", outside the bundle"));
}

// Runs from cheap to costly: the code hash needs no file access and shows whether the recorded
// seal can be relied on as a reference, then comes the executable, and last the walk over the
// bundle's files.
Status checkSignature(const BundleInfo& bundle, const Signature& signature, SealRecords* records) {
    if (computeCodeHash(signature.identifier, signature.team, signature.entitlements, signature.seal) !=
        signature.codeHash)
        return failure(Error::osStatus(kCodeHashMismatchStatus, std::string("the code hash does not match ") +
                                                                    kSignaturePlistPath + " (it was changed after signing)"));
    if (auto executable = checkMainExecutable(bundle); !executable) return executable;
    SealRecords own;
    // The digester below captures this by reference. It refers to the caller's records or to the
    // local ones, and both outlive the walk.
    SealRecords& memory = records ? *records : own;
    // Each begin is closed by abandon when the walk fails or by finish when it completes. finish
    // comes before the comparison, so a complete walk is kept even if the seal then proves broken.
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
    // Walks both lists side by side, which needs both in ascending path order. With "a" and "c"
    // recorded and "a" and "b" found, "a" matches, then "b" sorts before "c" and is reported as
    // added; the removal of "c" is not reached, since the first difference ends the check.
    while (recorded != signature.seal.end() || found != current->end()) {
        if (found == current->end() || (recorded != signature.seal.end() && recorded->first < found->first))
            return broken("\"" + recorded->first + "\" was removed");
        if (recorded == signature.seal.end() || found->first < recorded->first)
            return broken("\"" + found->first + "\" was added");
        // Neither path sorts before the other here, so both entries are for the same item.
        if (recorded->second.string() != found->second.hash) {
            // Judged by the item found now, since the signature records digests without the kind
            // of item.
            if (found->second.isLink) return broken("link \"" + found->first + "\" was retargeted");
            return broken("\"" + found->first + "\" was modified");
        }
        ++recorded;
        ++found;
    }
    return {};
}

// Everything that can be refused is refused before the file is written, so a failed request leaves
// an earlier signature in place.
Result<Signature> signBundle(const BundleInfo& bundle, const SigningRequest& request) {
    // readSignatureIn refuses an empty identifier or team, so signing with one would write a
    // signature that can't be read back.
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
        // Stores the text made from the parsed form, so different spellings of one requirement can
        // end up as the same text.
        signature.requirement = requirementText(*parsed);
    }
    // checkSignature makes the same test, so a bundle failing it would be signed and then refused
    // at once.
    if (auto executable = checkMainExecutable(bundle); !executable) return failure(executable.error());
    // Signature.plist is left out of the seal, which is why it can be written afterwards without
    // breaking it.
    auto seal = computeSeal(bundle.path);
    if (!seal) return failure(seal.error());
    signature.seal = sealDictionary(*seal);
    // Taken over the seal in its dictionary form, the same form that checkSignature hashes after
    // reading it back. It must therefore follow the assignments above.
    signature.codeHash = computeCodeHash(signature.identifier, signature.team, signature.entitlements, signature.seal);
    auto written = plist::writeXMLPropertyListAtomically(Value(signature.dictionary()),
                                                         appendingPathComponent(bundle.path, kSignaturePlistPath));
    if (!written) return failure(written.error());
    return signature;
}

}  // namespace veyla::codesigning
