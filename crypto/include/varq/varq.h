// The varq core: hybrid file encryption with RSA-OAEP-SHA256 and Fernet.
#pragma once

#include <varq/envelope.h>
#include <varq/error.h>
#include <varq/fernet.h>
#include <varq/format.h>
#include <varq/keys.h>
#include <varq/passphrase_file.h>
#include <varq/token.h>
#include <varq/token_handle.h>
