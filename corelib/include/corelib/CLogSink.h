#pragma once
// An output of the logger (a log file, the console, the debug output). The
// logger hands each sink the finished line, which always ends in "\n".
//
// Reference-counted: the creator holds the first reference, and every channel
// the sink is added to holds one more. Write may be called from several
// threads at once; a sink that keeps state guards it itself.

#include "corelib/CRefCounted.h"

#include <cstdint>

class CLogSink : public CRefCounted {
public:
    // Results of Write.
    static constexpr uint32_t kFailed = 0;
    static constexpr uint32_t kWritten = 1;
    static constexpr uint32_t kNotHandled = 2;

    // Writes one line. Sinks only route: none looks at level or channel.
    virtual uint32_t Write(uint32_t level, uint32_t channel, const char* text) = 0;
    virtual void Flush() = 0;
};
