// Where varq-cli keeps its key store, and what it makes of the names and fingerprints typed for it.
#pragma once

#include <varq/key_store.h>

#include <string>
#include <string_view>
#include <vector>

namespace varq::cli {

// The key store's folder: $VARQ_HOME when set, else $XDG_DATA_HOME/varq (an absolute one), else
// ~/.local/share/varq. Throws varq::error when there is no home folder to start from.
std::string store_path();

// The key store at store_path(), opened and checked (see open_key_store).
key_store open_store(bool create);

// The names of `names` that come close to `typed` (a letter or two apart, or one that starts the other),
// closest first.
std::vector<std::string> close_names(std::string_view typed, const std::vector<std::string>& names);

// A fingerprint as typed: 64 hex digits in either case, spaces allowed anywhere, in key_fingerprint's form.
// Throws varq::error (kind bad_name) naming what is wrong.
std::string typed_fingerprint(std::string_view typed);

// `names` as a list for a sentence: "alice, work".
std::string name_list(const std::vector<std::string>& names);

}  // namespace varq::cli
