#pragma once
// Small file systems of a test's own: a tmpfs that fills after a few bytes,
// or one that is read-only. A program that links PrivateMounts.cpp enters a
// mount namespace of its own as it starts (before any thread), when it runs
// as root; its mounts are seen by it alone and go when it ends, however it
// ends. Without root (or where namespaces are refused) the helpers return
// false and the test skips.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testmounts {

// True when this program has a mount namespace of its own.
bool available();
// Mounts an empty tmpfs of `bytes` over the existing directory `path`.
bool mountSmallDisk(const std::string& path, std::size_t bytes);
// Fills the tmpfs at `path` so that less than `leftBytes` stay free.
bool fill(const std::string& path, std::size_t leftBytes = 0);
// Makes the mount at `path` read-only (what is on it stays readable).
bool makeReadOnly(const std::string& path);
void unmount(const std::string& path);
// Makes `folder` a place no file can be written to, holding what fillFirst
// puts there: a read-only tmpfs of our own (appended to `mounted`, for
// unmount), or without root a folder without write permission. False when
// neither can be had (root where mounts are refused).
bool makeUnwritableFolder(const std::string& folder, const std::function<void()>& fillFirst,
                          std::vector<std::string>& mounted);

}  // namespace testmounts
