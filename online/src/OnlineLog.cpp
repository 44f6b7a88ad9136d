#include "OnlineLog.h"

uint32_t onlineSharedChannel()
{
    static const uint32_t channel = LogChannelId("ServiceEngine::Shared");
    return channel;
}
