#include <varq/key_store.h>

#include <varq/error.h>
#include <varq/format.h>
#include <varq/token_handle.h>
#include <varq/token_keys.h>
#include "file_io_internal.h"
#include "keys_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace varq {

namespace {

constexpr key_shelf both_shelves[] = {key_shelf::identities, key_shelf::recipients};

// "identity", "recipient": what a key on `shelf` is called in messages.
const char* shelf_noun(key_shelf shelf) { return shelf == key_shelf::identities ? "identity" : "recipient"; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@';
}

// Why `name` can name no key, or nothing when it can.
std::string name_problem(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.size() > max_key_name_size) return "is longer than " + std::to_string(max_key_name_size) + " characters";
    if (name.front() == '.') return "starts with '.'";
    if (!std::all_of(name.begin(), name.end(), is_name_char))
        return "holds a character other than letters, digits, '.', '_', '-' and '@'";
    return "";
}

[[noreturn]] void throw_errno_about(error_kind kind, const std::string& path, const std::string& what, int err) {
    throw error::worded(kind, what + ": " + std::strerror(err), path).with_errno(err);
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

// Refuses a folder on the store's way, or of the store itself, that someone else could change. `own` asks
// for a folder of the store, which must be the user's and writable by no one else; a folder on the way may
// also be root's, and writable by others when its sticky bit keeps them from renaming what is not theirs.
void require_private(const struct stat& st, const std::string& path, bool own) {
    const bool owner_ok = st.st_uid == ::geteuid() || (!own && st.st_uid == 0);
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || (st.st_mode & S_ISVTX) == 0);
    if (!owner_ok)
        throw error::worded(error_kind::unsafe_store,
                            "bad owner for the key store: {path} belongs to another user, who could change its keys",
                            path);
    if (others_write)
        throw error::worded(error_kind::unsafe_store,
                            "bad permissions for the key store: other users can write {path} (mode " +
                                octal_mode(st.st_mode) + "); make it yours alone with: chmod go-w " + shown_name(path),
                            path);
}

// Opens the folder `name` inside `at` (AT_FDCWD for a path) without following a link, made first when
// missing and `create` is set, and checks it. -1 when it does not exist and is not to be made.
int open_store_folder(int at, const std::string& name, const std::string& shown, bool create) {
    if (create && at != AT_FDCWD && ::mkdirat(at, name.c_str(), store_folder_mode) != 0 && errno != EEXIST)
        throw_errno_about(error_kind::cannot_write, shown, "cannot make the folder {path}", errno);
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw error(error_kind::unsafe_store, shown,
                        "is a symbolic link, which the key store never follows; give the real folder instead");
        if (err == ENOENT && !create) return -1;
        if (err == ENOTDIR) throw error(error_kind::not_regular, shown, "is not a folder");
        throw_errno_about(err == ENOENT ? error_kind::not_found : error_kind::cannot_read, shown,
                          "cannot open the key store {path}", err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw_errno_about(error_kind::cannot_read, shown, "cannot open the key store {path}", err);
    }
    try {
        require_private(st, shown, true);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// Opens the store's own folder `folder`: from the root folder down, each folder opened inside the one before
// and checked through its descriptor (as a folder on the way, which may be a link the system follows), so
// that the folder checked is the one the next is looked up in; the last is opened by open_store_folder.
// The folders on the way are opened only to be passed through (O_PATH), which needs no right to list them.
// -1 when it does not exist and is not to be made.
int open_store_root(const std::string& folder, bool create) {
    std::string absolute = folder;
    if (!folder.starts_with('/')) {
        char* here = ::getcwd(nullptr, 0);
        if (here == nullptr)
            throw_errno_about(error_kind::cannot_read, folder, "cannot check the key store {path}", errno);
        absolute = std::string(here) + "/" + folder;
        std::free(here);
    }
    std::vector<std::string> parts;
    for (std::size_t at = 0, end; at < absolute.size(); at = end + 1) {
        end = std::min(absolute.find('/', at), absolute.size());
        if (end > at) parts.push_back(absolute.substr(at, end - at));
    }
    if (parts.empty()) return open_store_folder(AT_FDCWD, "/", folder, create);
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string shown;
    try {
        for (std::size_t i = 0; at >= 0 && i + 1 < parts.size(); ++i) {
            shown += "/" + parts[i];
            const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            const int err = errno;
            ::close(std::exchange(at, next));
            if (next < 0 && err == ENOENT && !create) return -1;
            struct stat st {};
            if (next < 0 || ::fstat(next, &st) != 0)
                throw_errno_about(next < 0 && err == ENOENT ? error_kind::not_found : error_kind::cannot_read, shown,
                                  "cannot check the key store's folder {path}", next < 0 ? err : errno);
            require_private(st, shown, false);
        }
        if (at < 0)
            throw_errno_about(error_kind::cannot_read, "/", "cannot check the key store's folder {path}", errno);
        const int fd = open_store_folder(at, parts.back(), folder, create);
        ::close(at);
        return fd;
    } catch (...) {
        if (at >= 0) ::close(at);
        throw;
    }
}

std::string entry_name(std::string_view name) { return std::string(name) + std::string(key_file_suffix); }

// The file of the public half of the identity `name` (identity_public_suffix).
std::string half_entry_name(std::string_view name) { return std::string(name) + std::string(identity_public_suffix); }

// The path of the file `file` on `shelf`, for messages.
std::string entry_path(const key_store& store, key_shelf shelf, const std::string& file) {
    const std::string prefix = store.path.ends_with('/') ? store.path : store.path + "/";
    return prefix + std::string(shelf_folder(shelf)) + "/" + file;
}

error no_such_key(key_shelf shelf, std::string_view name) {
    return error::worded(error_kind::not_found, std::string("no ") + shelf_noun(shelf) + " named {path}",
                         std::string(name));
}

// The entry for `name` on `shelf` exists: anything at all under that name counts, a link too.
bool entry_exists(const key_store& store, key_shelf shelf, std::string_view name) {
    struct stat st {};
    return store.shelf_fd(shelf) >= 0 &&
           ::fstatat(store.shelf_fd(shelf), entry_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void refuse_existing(const key_store& store, key_shelf shelf, std::string_view name) {
    if (entry_exists(store, shelf, name))
        throw error::worded(error_kind::exists,
                            std::string("there is already ") + (shelf == key_shelf::identities ? "an " : "a ") +
                                shelf_noun(shelf) + " named {path}; --force replaces it",
                            std::string(name));
}

// A new key file for `name` on `shelf`, not yet published; the shelf must exist.
atomic_output new_entry(const key_store& store, key_shelf shelf, std::string_view name, unsigned mode) {
    check_key_name(name);
    if (store.shelf_fd(shelf) < 0)
        throw error(error_kind::not_found, store.path, "has no folder " + std::string(shelf_folder(shelf)));
    return atomic_output(store.shelf_fd(shelf), store.key_path(shelf, name), mode);
}

void publish_entry(const key_store& store, key_shelf shelf, std::string_view name, std::string_view pem, unsigned mode,
                   bool replace, const std::function<bool()>& keep_going) {
    check_key_name(name);
    if (!replace) refuse_existing(store, shelf, name);
    atomic_output out = new_entry(store, shelf, name, mode);
    out.write(pem);
    if (keep_going && !keep_going()) throw_interrupted();
    out.commit(replace);
}

// Opens the file `file` on `shelf` for the key loaders, not following a link; nullopt when there is none.
std::optional<held_key_file> hold_entry(const key_store& store, key_shelf shelf, const std::string& file) {
    held_key_file held;
    held.path = held.file_path = entry_path(store, shelf, file);
    const int dir_fd = store.shelf_fd(shelf);
    if (dir_fd < 0) return std::nullopt;
    const int fd = ::openat(dir_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        if (err == ELOOP)
            throw error(error_kind::unsafe_store, held.path, "is a symbolic link, which the key store never follows");
        throw_errno_about(error_kind::cannot_read, held.path, "cannot open {path}", err);
    }
    struct stat st {};
    held.file = input_file(held.path, fd, 0);
    if (::fstat(fd, &st) != 0) throw_errno_about(error_kind::cannot_read, held.path, "cannot open {path}", errno);
    if (!S_ISREG(st.st_mode))
        throw error(error_kind::not_regular, held.path, std::string("is ") + file_type_text(st.st_mode));
    held.file.size = static_cast<std::uint64_t>(st.st_size);
    const int folder_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (folder_fd < 0) throw_errno_about(error_kind::cannot_read, held.path, "cannot open {path}", errno);
    held.folder = input_file(held.path.substr(0, held.path.rfind('/')), folder_fd, 0);
    return held;
}

}  // namespace

std::string_view shelf_folder(key_shelf shelf) {
    return shelf == key_shelf::identities ? store_identities_folder : store_recipients_folder;
}

void check_key_name(std::string_view name) {
    if (const std::string problem = name_problem(name); !problem.empty())
        throw error::worded(error_kind::bad_name, "{path} cannot name a key: it " + problem, std::string(name));
}

key_store::key_store(key_store&& o) noexcept
    : path(std::move(o.path)),
      root_(std::exchange(o.root_, -1)),
      shelves_{std::exchange(o.shelves_[0], -1), std::exchange(o.shelves_[1], -1)} {}

key_store& key_store::operator=(key_store&& o) noexcept {
    if (this != &o) {
        close();
        path = std::move(o.path);
        root_ = std::exchange(o.root_, -1);
        for (int i = 0; i < 2; ++i) shelves_[i] = std::exchange(o.shelves_[i], -1);
    }
    return *this;
}

key_store::~key_store() { close(); }

void key_store::close() noexcept {
    for (int* fd : {&root_, &shelves_[0], &shelves_[1]})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

std::string key_store::key_path(key_shelf shelf, std::string_view name) const {
    return entry_path(*this, shelf, entry_name(name));
}

std::string key_store::public_half_path(std::string_view name) const {
    return entry_path(*this, key_shelf::identities, half_entry_name(name));
}

key_store open_key_store(const std::string& path, bool create) {
    check_path(path);
    if (path.empty()) throw error("the key store has no path", error_kind::bad_name);
    // A trailing slash would have the link it ends in followed.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (create) make_folders(folder, store_folder_mode);
    key_store store;
    store.path = folder;
    store.root_ = open_store_root(folder, create);
    if (store.root_ < 0) return store;
    for (key_shelf shelf : both_shelves) {
        const std::string name(shelf_folder(shelf));
        store.shelves_[shelf == key_shelf::identities ? 0 : 1] =
            open_store_folder(store.root_, name, store.path + "/" + name, create);
    }
    return store;
}

std::vector<std::string> key_names(const key_store& store, key_shelf shelf) {
    std::vector<std::string> names;
    if (store.shelf_fd(shelf) < 0) return names;
    const int fd = ::fcntl(store.shelf_fd(shelf), F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw_errno_about(error_kind::cannot_read, store.path, "cannot list the key store {path}", err);
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view file = e->d_name;
        if (!file.ends_with(key_file_suffix)) continue;
        const std::string_view name = file.substr(0, file.size() - key_file_suffix.size());
        if (name_problem(name).empty()) names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

held_key_file hold_stored_key(const key_store& store, key_shelf shelf, std::string_view name) {
    check_key_name(name);
    if (std::optional<held_key_file> held = hold_entry(store, shelf, entry_name(name))) return std::move(*held);
    throw no_such_key(shelf, name);
}

std::optional<held_key_file> hold_public_half(const key_store& store, std::string_view name) {
    check_key_name(name);
    return hold_entry(store, key_shelf::identities, half_entry_name(name));
}

void add_recipient(const key_store& store, std::string_view name, const checked_public_key& key, bool replace,
                   const std::function<bool()>& keep_going) {
    publish_entry(store, key_shelf::recipients, name, public_key_pem(key.get()), 0644, replace, keep_going);
}

namespace {

// The text of the file `file` on the identities shelf, or nothing when there is none; the caller wipes it.
std::optional<std::string> read_identity_entry(const key_store& store, const std::string& file) {
    std::optional<held_key_file> held = hold_entry(store, key_shelf::identities, file);
    if (!held) return std::nullopt;
    return read_key_text(held->file);
}

// Removes the file `file` on `shelf` durably; false when there was none.
bool remove_entry(const key_store& store, key_shelf shelf, const std::string& file) {
    const int dir_fd = store.shelf_fd(shelf);
    if (dir_fd < 0) return false;
    if (::unlinkat(dir_fd, file.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        throw_errno_about(error_kind::cannot_write, entry_path(store, shelf, file), "cannot remove {path}", errno);
    }
    if (::fsync(dir_fd) != 0)
        throw_errno_about(error_kind::cannot_write, entry_path(store, shelf, file),
                          "cannot make the removal of {path} last", errno);
    return true;
}

// Writes `text` as the file `file` on the identities shelf, replacing what is there.
void rewrite_identity_entry(const key_store& store, const std::string& file, std::string_view text, unsigned mode) {
    atomic_output out(store.shelf_fd(key_shelf::identities), entry_path(store, key_shelf::identities, file), mode);
    out.write(text);
    out.commit(true);
}

// The outputs of the identity `name`, not yet published: its key file and, for a protected key, its public
// half, so that its public key is had without the passphrase.
struct identity_outputs {
    std::string name;
    atomic_output key;
    std::optional<atomic_output> half;

    identity_outputs(const key_store& store, std::string_view n, bool with_half)
        : name(n), key(new_entry(store, key_shelf::identities, n, 0600)) {
        if (with_half)
            half.emplace(store.shelf_fd(key_shelf::identities),
                         entry_path(store, key_shelf::identities, half_entry_name(n)), 0644);
    }
    void commit_half() {
        if (half) half->commit(true);
    }
};

// The identity as it stood before a change, for putting it back.
struct earlier_identity {
    std::optional<std::string> key;  // the key file's text: a secret
    std::optional<std::string> half;
    earlier_identity() = default;
    earlier_identity(const earlier_identity&) = delete;
    earlier_identity& operator=(const earlier_identity&) = delete;
    ~earlier_identity() {
        if (key) wipe_on_exit::wipe(*key);
    }
};

// Puts the identity back as `old` was after a change that failed. Best effort: the failure that made it
// necessary is the one to report.
void put_back(const key_store& store, const identity_outputs& out, const earlier_identity& old) noexcept {
    const std::string key_file = entry_name(out.name), half_file = half_entry_name(out.name);
    try {
        if (out.half && out.half->committed) remove_entry(store, key_shelf::identities, half_file);
        if (out.key.committed && old.key) rewrite_identity_entry(store, key_file, *old.key, 0600);
        if (out.key.committed && !old.key) remove_entry(store, key_shelf::identities, key_file);
        if (old.half) rewrite_identity_entry(store, half_file, *old.half, 0644);
    } catch (...) {}
}

// Publishes the identity `out` by `publish`, which publishes its key file and then its public half. A public
// half must never stand beside a key it does not describe: the old one (or one left of an identity since
// removed) goes first, durably, so that a kill at any moment leaves at worst an identity without one, whose
// public key is then read as before this was kept: with its passphrase. A failure puts the identity back as
// it was.
void change_identity(const key_store& store, identity_outputs& out, bool replace,
                     const std::function<void()>& publish) {
    earlier_identity old;
    if (replace) old.key = read_identity_entry(store, entry_name(out.name));
    old.half = read_identity_entry(store, half_entry_name(out.name));
    if (old.half) remove_entry(store, key_shelf::identities, half_entry_name(out.name));
    try {
        publish();
    } catch (...) {
        put_back(store, out, old);
        throw;
    }
}

// Keeps `key_text` as the identity `name` and, unless it is empty, `half_text` as its public half.
void publish_identity(const key_store& store, std::string_view name, std::string_view key_text,
                      std::string_view half_text, bool replace, const std::function<bool()>& keep_going) {
    check_key_name(name);
    if (!replace) refuse_existing(store, key_shelf::identities, name);
    identity_outputs out(store, name, !half_text.empty());
    out.key.write(key_text);
    if (out.half) out.half->write(half_text);
    if (keep_going && !keep_going()) throw_interrupted();
    change_identity(store, out, replace, [&] {
        out.key.commit(replace);
        out.commit_half();
    });
}

// A pair whose private side the store keeps as an identity: the identity's key file, the public key file
// written outside the store, and whether the identity keeps its public half too.
struct identity_pair {
    std::string_view key_text;
    std::string pub_text;
    bool with_half = false;
};

// Publishes `pair` as the identity `name` and the public key file `public_path`, as generate_key_files
// publishes a pair, the identity's public half with its key file.
void publish_identity_pair(const key_store& store, std::string_view name, const identity_pair& pair,
                           const std::string& public_path, bool replace, const std::function<bool()>& keep_going) {
    identity_outputs out(store, name, pair.with_half);
    atomic_output pub(public_path, 0644);
    out.key.write(pair.key_text);
    pub.write(pair.pub_text);
    if (out.half) out.half->write(pair.pub_text);
    if (keep_going && !keep_going()) throw_interrupted();
    change_identity(store, out, replace, [&] { publish_pair(out.key, pub, replace, [&] { out.commit_half(); }); });
}

// Refuses, unless `replace`, an identity `name` or a file `public_path` that exists already.
void refuse_existing_pair(const key_store& store, std::string_view name, const std::string& public_path, bool replace) {
    check_key_name(name);
    if (!replace) {
        refuse_existing(store, key_shelf::identities, name);
        if (path_exists(public_path))
            throw error(error_kind::exists, public_path, "already exists; --force replaces it");
    }
}

}  // namespace

void add_identity(const key_store& store, std::string_view name, EVP_PKEY* key, std::string_view passphrase,
                  bool replace, const std::function<bool()>& keep_going) {
    std::string pem = private_key_pem(key, passphrase);
    wipe_on_exit wipe_pem{pem};
    publish_identity(store, name, pem, passphrase.empty() ? "" : public_key_pem(key), replace, keep_going);
}

void add_identity_handle(const key_store& store, std::string_view name, std::string_view uri, bool replace,
                         const std::function<bool()>& keep_going) {
    publish_identity(store, name, token_handle_text(uri, store.key_path(key_shelf::identities, name)), "", replace,
                     keep_going);
}

void generate_identity(const key_store& store, std::string_view name, const std::string& public_path, bool replace,
                       std::string_view passphrase, const std::function<bool()>& keep_going) {
    refuse_existing_pair(store, name, public_path, replace);
    pkey_ptr key = generate_rsa_key();
    std::string pem = private_key_pem(key.get(), passphrase);
    wipe_on_exit wipe_pem{pem};
    publish_identity_pair(store, name, {pem, public_key_pem(key.get()), !passphrase.empty()}, public_path, replace,
                          keep_going);
}

void add_token_identity(const key_store& store, std::string_view name, const token_key& key,
                        const std::string& public_path, bool replace, const std::function<bool()>& keep_going) {
    refuse_existing_pair(store, name, public_path, replace);
    const std::string handle = token_handle_text(key.uri, store.key_path(key_shelf::identities, name));
    publish_identity_pair(store, name, {handle, public_key_pem(key.public_key.get()), false}, public_path, replace,
                          keep_going);
}

void remove_stored_key(const key_store& store, key_shelf shelf, std::string_view name) {
    check_key_name(name);
    if (!entry_exists(store, shelf, name)) throw no_such_key(shelf, name);
    // An identity's public half goes first: a kill between the two leaves an identity without one, which
    // works as any identity made before they were kept, rather than a public half of no identity.
    if (shelf == key_shelf::identities) remove_entry(store, shelf, half_entry_name(name));
    if (!remove_entry(store, shelf, entry_name(name))) throw no_such_key(shelf, name);
}

}  // namespace varq
