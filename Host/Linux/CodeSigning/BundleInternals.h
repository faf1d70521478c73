// What the bundle's files share: reading files beneath the bundle, its Contents folder, the
// canonical form that signatures hash, and the reading of Info.plist and Signature.plist.
// Internal to Host/Linux/CodeSigning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/OpenFolder.h"
#include "Foundation/Value.h"
#include "Linux/CodeSigning/BundleSignature.h"

namespace veyla::codesigning::bundle {

// Outcome of reading one regular file inside the bundle: its bytes, or the errno of the failure
// (ELOOP: a link on the way; EINVAL: the item is no regular file; EFBIG: larger than any such file
// may be).
struct FileRead {
    int error = 0;  // 0: bytes hold the contents
    std::string bytes;
};

FileRead readRegularFileBeneath(const OpenFolder& root, const std::string& rel);

// Info.plist and Signature.plist are read through one descriptor of the Contents folder.
inline constexpr std::string_view kContentsFolder = "Contents";
inline constexpr std::string_view kInfoPlistName = "Info.plist";
inline constexpr std::string_view kSignaturePlistName = "Signature.plist";

// The bundle's Contents folder, or the errno of its failure as a read beneath it reports it.
struct ContentsOpened {
    int error = 0;
    std::optional<OpenFolder> folder;
};

ContentsOpened openContents(const OpenFolder& root);
FileRead readInContents(const ContentsOpened& contents, std::string_view name);

Error notABundle(const std::string& reason);
Error malformedSignature(const std::string& reason);
std::optional<std::string> stringValue(const Dictionary& dict, const char* key);

// Appends the canonical form of value: every kind tagged, lengths counted, reals exact.
void serialise(const Value& value, std::string& out);
void appendCounted(std::string& out, std::string_view bytes);

// Info.plist of the bundle in root, reached as bundle.path; contents receives its Contents folder.
Result<BundleInfo> readBundleInfoIn(OpenFolder root, BundleInfo bundle, ContentsOpened& contents);
// Info.plist of the bundle at path; contents receives the bundle's Contents folder.
Result<BundleInfo> readBundleInfo(const std::string& path, ContentsOpened& contents);
// Signature.plist in contents; nothing when there is none.
Result<std::optional<Signature>> readSignatureIn(const ContentsOpened& contents, const BundleInfo& bundle,
                                                 const Signature* known = nullptr);

}  // namespace veyla::codesigning::bundle
