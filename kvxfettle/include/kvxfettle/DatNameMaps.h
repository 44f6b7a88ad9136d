#pragma once
// A manager's two maps between a dat's identity and its file name, filled by
// RegisterDat and read by the lookaside store to name its item files.

#include "kvxfettle/DiskCon.h"

#include <cstdint>
#include <map>
#include <string>

namespace kvxfettle {

struct DatNameMaps {
    std::map<uint64_t, std::string> nameOfIdentity;
    std::map<std::string, uint64_t> identityOfName;
};

// Enters the controller's identity and file name (every occurrence of
// `prefix` replaced by "client_"; the managers pass "client_", which keeps
// the name) in both maps. An existing entry stays as it is.
void RegisterDat(DatNameMaps& maps, DiskCon& controller, const char* prefix);

} // namespace kvxfettle
