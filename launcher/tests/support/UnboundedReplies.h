#pragma once
// The replies a bounded reader (GlsSoap::BoundReply) must end, as the test
// operator plays them through faults: one that declares far more than any
// bound, one that never ends at full speed, one that never ends at a
// trickle, and a server that never answers. The first two end by their size,
// the last two by the reply's time-out, each with the failure text given.
//
//     StartOperator(UnboundedReplyFaults("/banner/en.png"));
//     for (const UnboundedReply& reply : UnboundedReplies()) { load once ... }

#include "core/GlsSoap.h"

#include <QList>
#include <QString>

#include <string>

struct UnboundedReply {
    const char* name;
    const char* fault; // the fault's members (JSON) besides "path" and "times"
    QString error; // ReplyRead::errorText of the aborted reply
};

inline QList<UnboundedReply> UnboundedReplies()
{
    return {
        {"declared too large", R"("pad": 1073741824)", GlsSoap::ReplyTooLargeText()},
        {"endless at full speed", R"("endless": "chunked")", GlsSoap::ReplyTooLargeText()},
        {"endless trickle", R"("endless": "chunked", "rate": 20000)", GlsSoap::ReplyTimedOutText()},
        {"silent", R"("silent": true)", GlsSoap::ReplyTimedOutText()},
    };
}

// The faults of UnboundedReplies() on `path` as a route's JSON list: the
// requests to it meet them once each, in that order, and are served after.
inline std::string UnboundedReplyFaults(const std::string& path)
{
    std::string faults;
    for (const UnboundedReply& reply : UnboundedReplies())
        faults += std::string(faults.empty() ? "[" : ", ") + R"({"path": ")" + path + R"(", )" + reply.fault +
            R"(, "times": 1})";
    return faults + "]";
}
