#pragma once
// The dat library's own result codes (HRESULTs). The managers register their
// names with the result-code registry; the item reader and the manager
// operations return them.

#include "platform/Types.h"

namespace kvxfettle {

// Registered for the patch client: a language dat file is missing.
inline constexpr HRESULT E_KVXFETTLE_MISSING_LANGUAGE_DAT = MakeHResult(0x81930001u);
// Registered for the patch client: the general dat file is missing.
inline constexpr HRESULT E_KVXFETTLE_MISSING_PORTAL_DAT = MakeHResult(0x81930002u);
// Dat files that do not open, or stored forward data that cannot be read back.
inline constexpr HRESULT E_KVXFETTLE_CORRUPT_DATA = MakeHResult(0x81930003u);
// A record an iteration removes is still there at or below that iteration.
inline constexpr HRESULT E_KVXFETTLE_PURGE_FAILED = MakeHResult(0x81930004u);
// Data could not be stored: a record, an iteration, a flush, a read-only dat
// set or a forward-data item.
inline constexpr HRESULT E_KVXFETTLE_SAVE_FAILED = MakeHResult(0x81930005u);

} // namespace kvxfettle
