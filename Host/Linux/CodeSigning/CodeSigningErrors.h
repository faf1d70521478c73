// Error codes (QuOSStatusErrorDomain) of the Linux code-signing host, next to the one the interface
// fixes (kCodeRequirementNotSatisfiedStatus, -67050).
#pragma once

namespace veyla::codesigning {

// The path is no application bundle (no ".app" name, no folder, no readable Info.plist dictionary).
inline constexpr long kNotABundleStatus = -67201;
// The bundle carries no Signature.plist: the code is unsigned.
inline constexpr long kCodeUnsignedStatus = -67202;
// Signature.plist exists but cannot be read, or lacks a key, or has a key of the wrong kind.
inline constexpr long kSignatureMalformedStatus = -67203;
// The recorded code hash does not match the signature's contents (it was edited after signing).
inline constexpr long kCodeHashMismatchStatus = -67204;
// The bundle's files no longer match the seal: one was modified, added or removed.
inline constexpr long kSealBrokenStatus = -67205;
// Requirement-language text that does not parse.
inline constexpr long kRequirementSyntaxStatus = -67206;
// The code cannot be checked at all (an identity of another implementation, an unreadable item).
inline constexpr long kCodeCheckFailedStatus = -67207;

}  // namespace veyla::codesigning
