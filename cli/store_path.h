// Where the store folder is: --store, else $HVQ_STORE, else the configuration file's store,
// else /var/lib/hvq/store for root (the machine's store, as system tools keep their state)
// and $XDG_DATA_HOME/hvq/store or ~/.local/share/hvq/store for every other user; and making
// it on first use.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace hvq {

// Reads an environment variable; null when it is not set.
typedef std::function<const char*(const char*)> EnvReader;

// The folder of the machine's store, root's default.
constexpr const char* kSystemStore = "/var/lib/hvq/store";

// The store folder for an explicit --store value (empty when none was given), the
// configuration file's (empty: none), the environment and the user. Empty variables count
// as unset, and a relative $XDG_DATA_HOME is ignored, as
// the XDG base-directory rules say. Without $HOME the home folder comes from the user
// database. The result is absolute (a relative --store or $HVQ_STORE is taken against the
// working folder); empty with *error set when no folder can be found.
std::string StoreFolder(const std::string& option, const std::string& configured,
                        const EnvReader& env, uid_t uid, std::string* error);

// Makes the folder and any missing parents, each with mode 0700 (before the umask), as
// the XDG rules ask for data folders. 0 when the folder exists afterwards; otherwise the
// errno value (ENOTDIR for something that is not a folder), with *error saying which
// folder could not be made and why.
int MakeFolders(const std::string& folder, std::string* error);

// Why someone other than user `uid` and root could change what the store folder holds, in
// words that name the folder at fault and the fix; empty when nobody can. Every folder on
// the way to it from / (as written and as its links resolve) and every link on that way
// must belong to uid or root; the folders above the store may be writable by their group
// or others only with the sticky bit (as /tmp is), the store folder itself not at all (the
// sticky bit keeps others from removing files, not from adding them).
std::string StoreFolderProblem(const std::string& folder, uid_t uid);

}  // namespace hvq
