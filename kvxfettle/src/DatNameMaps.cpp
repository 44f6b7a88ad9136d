/*
 * Records a dat's name under its identity in both directions, after replacing each occurrence of
 * the prefix with "client_"; emplace keeps the first entry for a key already present.
 */
#include "kvxfettle/DatNameMaps.h"

#include <cstring>

namespace kvxfettle {

void RegisterDat(DatNameMaps& maps, DiskCon& controller, const char* prefix)
{
    std::string name(controller.Name().View());
    const size_t length = prefix ? std::strlen(prefix) : 0;
    if (length != 0) {
        static constexpr std::string_view kClient = "client_";
        // Searching resumes past the inserted "client_", so it is never rescanned: prefix "x_"
        // turns "x_a_x_b" into "client_a_client_b".
        for (size_t at = name.find(prefix); at != std::string::npos;
             at = name.find(prefix, at + kClient.size()))
            name.replace(at, length, kClient);
    }
    const uint64_t identity = controller.Identity().Value();
    maps.nameOfIdentity.emplace(identity, name);
    maps.identityOfName.emplace(name, identity);
}

} // namespace kvxfettle
