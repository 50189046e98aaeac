// The varq core: hybrid file encryption with RSA-OAEP-SHA256 and Fernet.
#pragma once

#include "envelope.h"
#include "fernet.h"
#include "format.h"
#include "keys.h"
