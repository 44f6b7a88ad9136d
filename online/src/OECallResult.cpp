/*
 * Builds a call result pairing a target service, a message and a copy of its response info.
 */
#include "online/OECallResult.h"

OECallResult::OECallResult(OEService* target, COEMessage* message, const OEResponseInfo& info)
    : m_target(target), m_message(message), m_info(info)
{
}
