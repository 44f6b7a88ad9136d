#pragma once
// Shared pieces of the router, state-machine and tracker tests: a clock the
// test sets, and a service that records what reaches it.

#include "online/OECallResult.h"
#include "online/OEService.h"

#include "corelib/CClock.h"
#include "corelib/CLog.h"

#include <platform/Types.h>

#include <mutex>
#include <string>
#include <vector>

namespace online_test {

// A core clock whose time the test sets.
class TestClock final : public CClock {
public:
    double Now() override { return now; }
    double now = 100.0;
};

// A service that records the messages delivered to it and answers with a
// chosen result.
class RecordingService final : public OEService {
public:
    explicit RecordingService(OEServiceId id, std::vector<std::string>* log = nullptr, std::string name = {})
        : OEService(id), m_log(log), m_name(std::move(name))
    {
    }

    HRESULT OnMessage(OECallResult* callResult) override
    {
        delivered.push_back(callResult->Message());
        if (m_log)
            m_log->push_back(m_name);
        return answer;
    }

    std::vector<const COEMessage*> delivered;
    HRESULT answer = S_OK;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

// Catches the module's log lines for one test: a logger whose channel 0
// holds only this sink (lines of channels without a record fall back to it).
class LogCapture final {
public:
    struct Line {
        uint32_t level;
        uint32_t channel;
        std::string text;
    };

    LogCapture() : m_sink(new Sink())
    {
        LogRelease();
        LogInit(true);
        LogRemoveChannel(0);
        LogAddSink(0, m_sink);
    }
    ~LogCapture()
    {
        LogRelease();
        m_sink->Release();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const
    {
        std::lock_guard<std::mutex> guard(m_sink->lock);
        return m_sink->lines;
    }

private:
    struct Sink final : CLogSink {
        uint32_t Write(uint32_t level, uint32_t channel, const char* text) override
        {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back({level, channel, text});
            return kWritten;
        }
        void Flush() override { }
        mutable std::mutex lock;
        std::vector<Line> lines;
    };
    Sink* m_sink;
};

} // namespace online_test
