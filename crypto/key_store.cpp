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
#include <utility>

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

// The folders on the way to `path`, outermost first, each checked as above.
void check_folders_on_the_way(const std::string& path) {
    std::string absolute = path;
    if (!path.starts_with('/')) {
        char* here = ::getcwd(nullptr, 0);
        if (here == nullptr)
            throw_errno_about(error_kind::cannot_read, path, "cannot check the key store {path}", errno);
        absolute = std::string(here) + "/" + path;
        std::free(here);
    }
    for (std::size_t at = absolute.find('/', 1); at != std::string::npos; at = absolute.find('/', at + 1)) {
        const std::string folder = absolute.substr(0, at);
        struct stat st {};
        if (folder.back() == '/' || ::stat(folder.c_str(), &st) != 0) continue;
        require_private(st, folder, false);
    }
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

std::string entry_name(std::string_view name) { return std::string(name) + std::string(key_file_suffix); }

// The entry for `name` on `shelf` does not exist: anything at all under that name counts, a link too.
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
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    return prefix + std::string(shelf_folder(shelf)) + "/" + entry_name(name);
}

key_store open_key_store(const std::string& path, bool create) {
    check_path(path);
    if (path.empty()) throw error("the key store has no path", error_kind::bad_name);
    // A trailing slash would have the link it ends in followed.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (create) make_folders(folder, store_folder_mode);
    check_folders_on_the_way(folder);
    key_store store;
    store.path = folder;
    store.root_ = open_store_folder(AT_FDCWD, folder, folder, create);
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
    held_key_file held;
    held.path = held.file_path = store.key_path(shelf, name);
    const int dir_fd = store.shelf_fd(shelf);
    const int fd = dir_fd < 0 ? -1
                              : ::openat(dir_fd, entry_name(name).c_str(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = dir_fd < 0 ? ENOENT : errno;
        if (err == ENOENT)
            throw error::worded(error_kind::not_found, std::string("no ") + shelf_noun(shelf) + " named {path}",
                                std::string(name));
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
    const std::string folder = held.path.substr(0, held.path.rfind('/'));
    held.folder = input_file(folder, ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), 0);
    return held;
}

void add_identity(const key_store& store, std::string_view name, EVP_PKEY* key, std::string_view passphrase,
                  bool replace, const std::function<bool()>& keep_going) {
    std::string pem = private_key_pem(key, passphrase);
    wipe_on_exit wipe_pem{pem};
    publish_entry(store, key_shelf::identities, name, pem, 0600, replace, keep_going);
}

void add_identity_handle(const key_store& store, std::string_view name, std::string_view uri, bool replace,
                         const std::function<bool()>& keep_going) {
    publish_entry(store, key_shelf::identities, name,
                  token_handle_text(uri, store.key_path(key_shelf::identities, name)), 0600, replace, keep_going);
}

void add_recipient(const key_store& store, std::string_view name, const checked_public_key& key, bool replace,
                   const std::function<bool()>& keep_going) {
    publish_entry(store, key_shelf::recipients, name, public_key_pem(key.get()), 0644, replace, keep_going);
}

namespace {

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

void generate_identity(const key_store& store, std::string_view name, const std::string& public_path, bool replace,
                       std::string_view passphrase, const std::function<bool()>& keep_going) {
    refuse_existing_pair(store, name, public_path, replace);
    pkey_ptr key = generate_rsa_key();
    atomic_output pri = new_entry(store, key_shelf::identities, name, 0600);
    atomic_output pub(public_path, 0644);
    publish_new_pair(key.get(), passphrase, pri, pub, replace, keep_going);
}

void add_token_identity(const key_store& store, std::string_view name, const token_key& key,
                        const std::string& public_path, bool replace, const std::function<bool()>& keep_going) {
    refuse_existing_pair(store, name, public_path, replace);
    atomic_output pri = new_entry(store, key_shelf::identities, name, 0600);
    atomic_output pub(public_path, 0644);
    publish_key_texts(token_handle_text(key.uri, pri.path), public_key_pem(key.public_key.get()), pri, pub, replace,
                      keep_going);
}

void remove_stored_key(const key_store& store, key_shelf shelf, std::string_view name) {
    check_key_name(name);
    const int dir_fd = store.shelf_fd(shelf);
    if (dir_fd < 0 || ::unlinkat(dir_fd, entry_name(name).c_str(), 0) != 0) {
        const int err = dir_fd < 0 ? ENOENT : errno;
        if (err == ENOENT)
            throw error::worded(error_kind::not_found, std::string("no ") + shelf_noun(shelf) + " named {path}",
                                std::string(name));
        throw_errno_about(error_kind::cannot_write, store.key_path(shelf, name), "cannot remove {path}", err);
    }
    (void)::fsync(dir_fd);
}

}  // namespace varq
