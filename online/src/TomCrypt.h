#pragma once
// The cryptographic library's header, with LibTomMath selected as its math
// provider (Debian's build leaves the selection to the user of the header).

#ifndef LTM_DESC
#define LTM_DESC
#endif
#include <tomcrypt.h>
