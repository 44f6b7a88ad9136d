/*
 * Holds a channel's sinks, each with a reference, alongside a parallel list of handles. Copies of
 * the sink list hold their own references, which ReleaseSinks gives back. Dispatch writes one
 * newline-terminated line to each sink of a copied list and combines their results.
 */
#include "corelib/CLogChannel.h"

#include "corelib/CoreString.h"

#include <cstring>
#include <string_view>

void ReleaseSinks(CLogSinkList& sinks) noexcept
{
    for (CLogSink* sink : sinks)
        sink->Release();
    sinks.Clear();
}

CLogChannel::~CLogChannel()
{
    for (CLogSink* sink : m_sinks)
        sink->Release();
}

bool CLogChannel::AddSink(CLogSink* sink, uint32_t handle)
{
    // A sink already present is refused and keeps its old handle.
    if (m_sinks.IndexOf(sink) >= 0)
        return false;
    if (!m_sinks.Add(sink))
        return false;
    if (!m_handles.Add(handle)) {
        // Removing the sink just added keeps both lists the same length.
        m_sinks.RemoveAt(m_sinks.Count() - 1);
        return false;
    }
    sink->AddRef();
    return true;
}

bool CLogChannel::CopySinks(CLogSinkList& out) const
{
    for (CLogSink* sink : m_sinks) {
        // On failure, the sinks copied so far keep their references, and the caller releases them.
        if (!out.Add(sink))
            return false;
        sink->AddRef();
    }
    return true;
}

uint32_t CLogChannel::TakeSinks(CLogSinkList& out)
{
    const uint32_t count = m_sinks.Count();
    for (uint32_t i = 0; i < count; ++i) {
        // A moved pointer carries the channel's reference into out, so no AddRef is needed.
        if (out.Add(m_sinks[i]))
            m_sinks[i] = nullptr;
    }
    // Sinks that did not fit the list are released here.
    for (CLogSink* sink : m_sinks) {
        if (sink)
            sink->Release();
    }
    m_sinks.Clear();
    m_handles.Clear();
    // The count is of all sinks held before, including any released here.
    return count;
}

uint32_t CLogChannel::Dispatch(const CLogSinkList& sinks, uint32_t level, uint32_t channel, const char* text)
{
    if (sinks.IsEmpty())
        return CLogSink::kNotHandled;

    const size_t length = std::strlen(text);
    const char* line = text;
    char local[2048];
    CoreString heap;
    if (length == 0 || text[length - 1] != '\n') {
        // For example, length 10 needs 12 bytes and fits. Text up to 2046 bytes uses the stack
        // buffer.
        if (length + 2 <= sizeof local) {
            std::memcpy(local, text, length);
            local[length] = '\n';
            local[length + 1] = 0;
            line = local;
        } else if (length < 0xFFFFFFF0u) {
            heap = CoreString(std::string_view(text, length));
            heap.Append("\n", 1);
            // If the append fell short, the text goes out without a line feed.
            if (heap.Length() == length + 1)
                line = heap.Data();
        }
    }

    uint32_t result = CLogSink::kNotHandled;
    for (CLogSink* sink : sinks) {
        const uint32_t r = sink->Write(level, channel, line);
        // kFailed beats everything, kWritten beats kNotHandled, and other codes leave the result
        // unchanged.
        if ((r == CLogSink::kFailed || r == CLogSink::kWritten) && result != CLogSink::kFailed)
            result = r;
    }
    return result;
}
