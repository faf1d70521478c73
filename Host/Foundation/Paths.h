// Path helpers that know nothing of containers or bundles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyla {

// The current user's home folder: $HOME when set and not empty, else the account database's home
// of the real user id, else "/".
std::string homeDirectory();

// Standard form of a path: an initial "~" or "~/" expanded to the home folder, "." components and
// doubled or trailing separators removed, ".." components folded into their parent (lexically).
std::string standardizePath(std::string_view path);

// The components of path in order, empty ones (doubled, leading or trailing separators) left out;
// "." and ".." are kept, for the caller to judge.
std::vector<std::string_view> pathComponents(std::string_view path);

// The last path component ("" for "/").
std::string lastPathComponent(std::string_view path);
// The path without its last component ("/" for a top-level entry, "." for a bare name).
std::string deletingLastPathComponent(std::string_view path);
// base + "/" + component, without doubling the separator.
std::string appendingPathComponent(std::string_view base, std::string_view component);

// A path made absolute against the current directory and put in standard form (links kept).
std::string absoluteStandardPath(const std::string& path);

// True when path is folder itself or lies inside it, comparing whole components.
bool pathIsInside(std::string_view path, std::string_view folder);

}  // namespace veyla
