// Where the store folder is: --store, else $HVQ_STORE, else $XDG_DATA_HOME/hvq/store, else
// ~/.local/share/hvq/store; and making it on first use.
#pragma once

#include <functional>
#include <string>

namespace hvq {

// Reads an environment variable; null when it is not set.
typedef std::function<const char*(const char*)> EnvReader;

// The store folder for an explicit --store value (empty when none was given) and the
// environment. Empty variables count as unset, and a relative $XDG_DATA_HOME is ignored, as
// the XDG base-directory rules say. Without $HOME the home folder comes from the user
// database. The result is absolute (a relative --store or $HVQ_STORE is taken against the
// working folder); empty with *error set when no folder can be found.
std::string StoreFolder(const std::string& option, const EnvReader& env, std::string* error);

// Makes the folder and any missing parents, each with mode 0700 (before the umask), as
// the XDG rules ask for data folders. 0 when the folder exists afterwards; otherwise the
// errno value (ENOTDIR for something that is not a folder), with *error saying which
// folder could not be made and why.
int MakeFolders(const std::string& folder, std::string* error);

}  // namespace hvq
