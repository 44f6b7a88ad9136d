/*
 * Maps a service-engine subsystem name to its log channel id. The four ids are computed once, on
 * first use, and held in a function-local static. Any other name, including null, gets the shared
 * channel.
 */
#include "OnlineLog.h"

#include "online/ServiceEngineChannel.h"

#include <cstring>

namespace {

struct Channels {
    uint32_t gls = LogChannelId("ServiceEngine::GLS");
    uint32_t patch = LogChannelId("ServiceEngine::Patch");
    uint32_t chat = LogChannelId("ServiceEngine::Chat");
    uint32_t shared = LogChannelId("ServiceEngine::Shared");
};

const Channels& TheChannels()
{
    static const Channels channels;
    return channels;
}

} // namespace

uint32_t serviceEngineChannel(const char* name)
{
    const Channels& channels = TheChannels();
    // The comparison is case-sensitive, so "patch" gets the shared channel.
    if (name && std::strcmp(name, "GLS") == 0)
        return channels.gls;
    if (name && std::strcmp(name, "Patch") == 0)
        return channels.patch;
    if (name && std::strcmp(name, "Chat") == 0)
        return channels.chat;
    return channels.shared;
}

uint32_t onlineSharedChannel()
{
    return TheChannels().shared;
}
