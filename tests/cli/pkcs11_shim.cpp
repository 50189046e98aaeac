// A PKCS#11 module for tests only, registered with p11-kit through a test's own user configuration: SoftHSM2's
// module with its token renamed "varq shim", and two things SoftHSM2 lacks. PKCS11_SHIM_PIN set to
// "final_try" or "locked" makes the token report its user PIN so (a locked one refuses every login), and
// PKCS11_SHIM_LOG names a file where the calls that log in and end a session are written, one a line.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

CK_FUNCTION_LIST softhsm;  // SoftHSM2's own functions
CK_FUNCTION_LIST shim;     // those given to p11-kit
bool loaded = false;

void log_call(const char* name) {
    const char* path = std::getenv("PKCS11_SHIM_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", name);
        std::fclose(f);
    }
}

bool pin_is(const char* state) {
    const char* pin = std::getenv("PKCS11_SHIM_PIN");
    return pin != nullptr && std::strcmp(pin, state) == 0;
}

// p11-kit loads SoftHSM2 through its own registration as well: the one library is initialised once.
CK_RV initialize(CK_VOID_PTR args) {
    const CK_RV rv = softhsm.C_Initialize(args);
    return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? CKR_OK : rv;
}

CK_RV finalize(CK_VOID_PTR reserved) {
    log_call("C_Finalize");
    const CK_RV rv = softhsm.C_Finalize(reserved);
    return rv == CKR_CRYPTOKI_NOT_INITIALIZED ? CKR_OK : rv;
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    const CK_RV rv = softhsm.C_GetTokenInfo(slot, info);
    if (rv != CKR_OK) return rv;
    constexpr char label[] = "varq shim";
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, label, sizeof label - 1);
    if (pin_is("final_try")) info->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    if (pin_is("locked")) info->flags |= CKF_USER_PIN_LOCKED;
    return rv;
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG size) {
    log_call("C_Login");
    return pin_is("locked") ? CKR_PIN_LOCKED : softhsm.C_Login(session, user, pin, size);
}

CK_RV logout(CK_SESSION_HANDLE session) {
    log_call("C_Logout");
    return softhsm.C_Logout(session);
}

CK_RV close_session(CK_SESSION_HANDLE session) {
    log_call("C_CloseSession");
    return softhsm.C_CloseSession(session);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!loaded) {
        void* library = ::dlopen(SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto* get = library != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"))
                                       : nullptr;
        CK_FUNCTION_LIST_PTR functions = nullptr;
        if (get == nullptr || get(&functions) != CKR_OK) return CKR_GENERAL_ERROR;
        softhsm = shim = *functions;
        shim.C_Initialize = initialize;
        shim.C_Finalize = finalize;
        shim.C_GetTokenInfo = get_token_info;
        shim.C_Login = login;
        shim.C_Logout = logout;
        shim.C_CloseSession = close_session;
        loaded = true;
    }
    *list = &shim;
    return CKR_OK;
}
