#pragma once
// The pre-caching of the game's data archives before login. For now only the
// memory test, which the player settings use as the default of the pre-cache
// option; the pre-caching thread itself joins this class with the patching
// and download flows.

class DatPreCacher {
public:
    // True when the machine has at least 2 GiB (2^31 bytes) of physical
    // memory; logs the amount in gigabytes at debug level.
    static bool HasEnoughMemory();
};
