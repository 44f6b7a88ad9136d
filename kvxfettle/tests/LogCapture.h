#pragma once
// The lines of the default log channel, kept while a test runs: the logger
// is made afresh with this sink as the channel's only one (the log file
// folder points into the test's scratch folder).

#include "ScopedEnv.h"
#include "TestFiles.h"

#include "corelib/CLog.h"
#include "corelib/CLogSink.h"

#include <mutex>
#include <string>

namespace kvxfettle_test {

class LogCapture {
public:
    explicit LogCapture(const ScratchDir& dir) : m_data("XDG_DATA_HOME", dir.File("xdg"))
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

    std::string Text() { return m_sink->Text(); }
    // The lines written at `level`.
    std::string TextAt(uint32_t level) { return m_sink->Text(level); }
    void Clear() { m_sink->Clear(); }

private:
    class Sink : public CLogSink {
    public:
        uint32_t Write(uint32_t level, uint32_t, const char* text) override
        {
            std::lock_guard lock(m_lock);
            m_text += text;
            if (level < 8)
                m_byLevel[level] += text;
            return kWritten;
        }
        void Flush() override { }
        std::string Text()
        {
            std::lock_guard lock(m_lock);
            return m_text;
        }
        std::string Text(uint32_t level)
        {
            std::lock_guard lock(m_lock);
            return level < 8 ? m_byLevel[level] : std::string();
        }
        void Clear()
        {
            std::lock_guard lock(m_lock);
            m_text.clear();
            for (std::string& text : m_byLevel)
                text.clear();
        }

    private:
        std::mutex m_lock;
        std::string m_text;
        std::string m_byLevel[8];
    };

    platform_test::ScopedEnv m_data;
    Sink* m_sink = new Sink();
};

} // namespace kvxfettle_test
