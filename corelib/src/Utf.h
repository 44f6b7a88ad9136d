#pragma once
// The strict UTF-8 / UTF-16 coders live in the platform layer, which the
// command line needs below the core library.
#include "platform/Utf.h"
