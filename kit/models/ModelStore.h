#pragma once

#include "kit/models/ModelCatalog.h"

#include <filesystem>
#include <string_view>

// The model store on disk: one folder per repository id (owner, then name) below its root.
namespace orvella::ModelStore {

// $XDG_DATA_HOME (when set to an absolute path), else ~/.local/share, then "Orvella/models".
// Read from the environment on every call.
std::filesystem::path defaultRoot();

// True for a relative "/"-separated path whose segments are all non-empty and none is "." or
// "..": the only repository ids and file paths the store accepts, so nothing lands outside it.
bool isContainedPath(std::string_view path);

// True when the entry's repository id and every file path stay inside the store.
bool isContained(const ModelEntry& entry);

// True when every file of the entry exists below root / repo (an entry without files counts).
// Existence only: nothing is opened, sized or verified.
bool hasAllFiles(const std::filesystem::path& root, const ModelEntry& entry);

}  // namespace orvella::ModelStore
