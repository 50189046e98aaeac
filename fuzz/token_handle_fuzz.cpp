// Fuzz target: token key handle files.
//
// The input is the file's bytes. Properties:
//  - every failure is varq::error naming the file: too_costly exactly for a file over max_token_handle_size
//    bytes, otherwise not_key_file; no other exception escapes;
//  - an accepted file is the handle varq writes for its URI (with or without the final "\n"), and that URI
//    starts with pkcs11:, names an object, and names no module and no PIN as p11-kit reads it.
#include <varq/error.h>
#include <varq/format.h>
#include <varq/token_handle.h>
#include "fuzz_util.h"

#include <p11-kit/uri.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace varq;

const std::string path = "k.pem";

std::optional<std::string> parse(std::string_view bytes) {
    try {
        return token_uri_from_handle(bytes, path);
    } catch (const error& e) {
        FUZZ_CHECK(e.path == path);
        FUZZ_CHECK(e.kind ==
                   (bytes.size() > max_token_handle_size ? error_kind::too_costly : error_kind::not_key_file));
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> uri = parse(file);
    if (!uri) return 0;

    const std::string text = token_handle_text(*uri);
    FUZZ_CHECK(file == text || file == text.substr(0, text.size() - 1));
    FUZZ_CHECK(uri->starts_with("pkcs11:") && uri->find('\n') == std::string::npos);

    std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)> parsed{p11_kit_uri_new(), p11_kit_uri_free};
    FUZZ_CHECK(p11_kit_uri_parse(uri->c_str(), P11_KIT_URI_FOR_ANY, parsed.get()) == P11_KIT_URI_OK);
    FUZZ_CHECK(p11_kit_uri_get_module_path(parsed.get()) == nullptr);
    FUZZ_CHECK(p11_kit_uri_get_module_name(parsed.get()) == nullptr);
    FUZZ_CHECK(p11_kit_uri_get_pin_value(parsed.get()) == nullptr);
    FUZZ_CHECK(p11_kit_uri_get_pin_source(parsed.get()) == nullptr);
    FUZZ_CHECK(p11_kit_uri_get_attribute(parsed.get(), CKA_LABEL) != nullptr ||
               p11_kit_uri_get_attribute(parsed.get(), CKA_ID) != nullptr);
    return 0;
}
