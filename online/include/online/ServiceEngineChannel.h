#pragma once
// The log channels of the service engine: serviceEngineChannel("GLS"),
// ("Patch") and ("Chat") give the ids of "ServiceEngine::GLS",
// "ServiceEngine::Patch" and "ServiceEngine::Chat"; any other name gives
// "ServiceEngine::Shared", the channel of the framework's own failures. The
// ids are computed once.

#include <cstdint>

uint32_t serviceEngineChannel(const char* name);
