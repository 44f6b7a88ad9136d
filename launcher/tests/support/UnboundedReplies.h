#pragma once
// The replies the request bounds (core/RequestBounds.h) must end, as the test
// operator plays them through faults: one that declares far more than any
// bound, one that never ends at full speed, a gzip body of a megabyte that
// inflates to a gigabyte (under its Content-Length, and chunked), one that
// stops mid-body and stays open, one that never ends at a trickle, and a
// server that never answers. The first two end by their size, the bombs by
// their Content-Encoding, the others by the reply's time-out (the trickle, at
// 20 kB a second above the stall floor, only where the kind has a deadline),
// each with the failure text given. The replies that come at full speed
// start after 100 ms: Qt 5.15 hands a reply's read-buffer size to its network
// thread by a queued call, and a server on loopback that answers before that
// call arrives (the launcher's thread held up in between on a busy machine)
// is read without limit until the launcher ends the request; no real link is
// that fast (docs/platform-decisions.md, "Network requests").
//
//     StartOperator(UnboundedReplyFaults("/banner/en.png"));
//     for (const UnboundedReply& reply : UnboundedReplies()) { load once ... }

#include "core/RequestBounds.h"

#include <QList>
#include <QString>

#include <string>

struct UnboundedReply {
    const char* name;
    const char* fault; // the fault's members (JSON) besides "path" and "times"
    QString error; // ReplyRead::errorText of the aborted reply
    bool needsDeadline = false; // ends in time only for a kind with a deadline
};

inline QList<UnboundedReply> UnboundedReplies()
{
    return {
        {"declared too large", R"("pad": 1073741824, "delay_ms": 100)", request_bounds::TooLargeText()},
        {"endless at full speed", R"("endless": "chunked", "delay_ms": 100)", request_bounds::TooLargeText()},
        {"gzip bomb under its length", R"("gzip_bomb": 1073741824)", request_bounds::CompressedText()},
        {"gzip bomb chunked", R"("gzip_bomb": 1073741824, "framing": "chunked")",
            request_bounds::CompressedText()},
        {"stopped mid-body", R"("stall_after": 64)", request_bounds::TimedOutText()},
        {"endless trickle", R"("endless": "chunked", "rate": 20000)", request_bounds::TimedOutText(), true},
        {"silent", R"("silent": true)", request_bounds::TimedOutText()},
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
