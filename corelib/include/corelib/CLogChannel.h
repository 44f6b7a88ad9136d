#pragma once
// One channel of the logger: its id, whether it is enabled, and its sinks in
// the order they were added, each with its handle and one reference. Owned and
// guarded by the logger (CLog); not thread-safe by itself.

#include "corelib/CDynArray.h"
#include "corelib/CLogSink.h"

#include <cstdint>

// Sinks taken out of a channel, each holding one reference; the holder
// releases them (ReleaseSinks).
using CLogSinkList = CDynArray<CLogSink*, 8>;

void ReleaseSinks(CLogSinkList& sinks) noexcept;

class CLogChannel {
public:
    explicit CLogChannel(uint32_t id) noexcept : key(id) { }
    // Releases the sinks.
    ~CLogChannel();
    CLogChannel(const CLogChannel&) = delete;
    CLogChannel& operator=(const CLogChannel&) = delete;

    // Adds the sink with the handle and takes a reference, unless the sink is
    // already in the channel. False when it was present or memory ran out.
    [[nodiscard]] bool AddSink(CLogSink* sink, uint32_t handle);
    // Appends the sinks to out, taking a reference on each (for writing
    // outside the logger's lock). False when memory ran out.
    [[nodiscard]] bool CopySinks(CLogSinkList& out) const;
    // Moves the sinks, with their references, to out and empties the
    // channel; returns how many there were.
    uint32_t TakeSinks(CLogSinkList& out);
    uint32_t SinkCount() const noexcept { return m_sinks.Count(); }
    const CDynArray<uint32_t>& Handles() const noexcept { return m_handles; }

    // Writes the text to the sinks, adding "\n" when it does not end in one.
    // Returns 2 without sinks; otherwise 0 when any sink failed, else 1 when
    // any wrote, else 2.
    static uint32_t Dispatch(const CLogSinkList& sinks, uint32_t level, uint32_t channel, const char* text);

    uint32_t key; // the channel id (hash-table key)
    CLogChannel* hashNext = nullptr;
    uint8_t enabled = 1;

private:
    CDynArray<CLogSink*> m_sinks;
    CDynArray<uint32_t> m_handles;
};
