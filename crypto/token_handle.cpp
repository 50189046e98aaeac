#include <varq/token_handle.h>

#include <varq/error.h>
#include <varq/file_io.h>
#include <varq/format.h>
#include "file_io_internal.h"

#include <p11-kit/uri.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace varq {

namespace {

using uri_ptr = std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)>;

// The URI attributes a handle may not hold: each would let the file choose code to run or carry a secret.
constexpr std::string_view refused_attributes[] = {"module-name", "module-path", "pin-source", "pin-value"};

[[noreturn]] void refuse_file(const std::string& path, const std::string& why) {
    throw error(error_kind::not_key_file, path, why);
}

// A refusal of the URI held in the handle `path`, or of a URI alone when `path` is empty.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw error::worded(error_kind::not_key_file,
                        (path.empty() ? "the pkcs11: URI " : "the pkcs11: URI in {path} ") + why, path);
}

// The attribute names of `uri` (after "pkcs11:"), in its path (';') and its query ('&'), lower-cased.
std::vector<std::string> attribute_names(std::string_view uri) {
    std::vector<std::string> names;
    std::string name;
    bool in_name = true;
    for (char c : uri) {
        if (c == ';' || c == '?' || c == '&') {
            if (!name.empty()) names.push_back(name);
            name.clear();
            in_name = true;
        } else if (c == '=') {
            in_name = false;
        } else if (in_name) {
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (!name.empty()) names.push_back(name);
    return names;
}

bool has_attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) { return p11_kit_uri_get_attribute(uri, type) != nullptr; }

// The refusals for a URI, as its own text and through p11-kit's parse of it. The URI of a token to make a
// key on (`new_key`) names a token rather than a key.
void check_uri(std::string_view text, const std::string& path, bool new_key = false) {
    const std::string_view scheme = "pkcs11:";
    if (!text.starts_with(scheme)) refuse(path, "does not start with pkcs11:");
    if (text.find('\0') != std::string_view::npos) refuse(path, "holds a NUL byte");
    for (const std::string& name : attribute_names(text.substr(scheme.size())))
        if (std::find(std::begin(refused_attributes), std::end(refused_attributes), name) !=
            std::end(refused_attributes))
            refuse(path, "names " + name + "=, which a key handle may not: varq loads only the PKCS#11 modules " +
                             "registered with the system and asks for the PIN itself");
    uri_ptr uri{p11_kit_uri_new(), p11_kit_uri_free};
    if (!uri) throw std::bad_alloc();
    const std::string copy(text);
    if (int rc = p11_kit_uri_parse(copy.c_str(), P11_KIT_URI_FOR_ANY, uri.get()); rc != P11_KIT_URI_OK)
        refuse(path, std::string("cannot be read: ") + p11_kit_uri_message(rc));
    if (p11_kit_uri_any_unrecognized(uri.get()) || p11_kit_uri_get_module_name(uri.get()) != nullptr ||
        p11_kit_uri_get_module_path(uri.get()) != nullptr || p11_kit_uri_get_pin_value(uri.get()) != nullptr ||
        p11_kit_uri_get_pin_source(uri.get()) != nullptr)
        refuse(path, "has an attribute a key handle may not have");
    if (const CK_TOKEN_INFO* token = p11_kit_uri_get_token_info(uri.get());
        new_key && token->label[0] == 0 && token->serialNumber[0] == 0)
        refuse(path, "names no token: it needs token= (or serial=)");
    if (!new_key && !has_attribute(uri.get(), CKA_LABEL) && !has_attribute(uri.get(), CKA_ID))
        refuse(path, "names no key: it needs object= or id=");
    if (CK_ATTRIBUTE_PTR cls = p11_kit_uri_get_attribute(uri.get(), CKA_CLASS);
        cls != nullptr &&
        (cls->ulValueLen != sizeof(CK_OBJECT_CLASS) || *static_cast<CK_OBJECT_CLASS*>(cls->pValue) != CKO_PRIVATE_KEY))
        refuse(path, "names no private key: its type= is not private");
}

}  // namespace

bool looks_like_token_handle(std::string_view bytes) { return bytes.starts_with(token_handle_begin); }

std::string token_uri_from_handle(std::string_view bytes, const std::string& path) {
    if (bytes.size() > max_token_handle_size)
        throw error(
            error_kind::too_costly, path,
            "is too large to be a token key handle (at most " + std::to_string(max_token_handle_size) + " bytes)");
    // Three lines, each ending in "\n" (the last one may end the file instead).
    std::vector<std::string_view> lines;
    while (!bytes.empty()) {
        std::size_t nl = bytes.find('\n');
        lines.push_back(bytes.substr(0, nl));
        bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    }
    if (lines.size() != 3 || lines[0] != token_handle_begin || lines[2] != token_handle_end)
        refuse_file(path, "is not a token key handle: it needs the lines " + std::string(token_handle_begin) +
                              ", a pkcs11: URI and " + std::string(token_handle_end));
    check_uri(lines[1], path);
    return std::string(lines[1]);
}

std::string token_handle_text(std::string_view uri, const std::string& path) {
    check_uri(uri, path);
    std::string text =
        std::string(token_handle_begin) + "\n" + std::string(uri) + "\n" + std::string(token_handle_end) + "\n";
    if (text.size() > max_token_handle_size) refuse(path, "is too long for a key handle");
    return text;
}

void check_new_token_key_uri(std::string_view uri, const std::string& path) { check_uri(uri, path, true); }

void write_token_handle(const std::string& path, std::string_view uri, bool replace) {
    const std::string text = token_handle_text(uri, path);
    atomic_output out(path, 0600);
    out.write(text);
    out.commit(replace);
}

}  // namespace varq
