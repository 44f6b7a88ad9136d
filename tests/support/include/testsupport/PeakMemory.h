#pragma once
// The process's peak resident memory from a chosen moment on, for tests that
// bound what an operation may hold at once (a reply cut off at its limit, a
// buffer that must not grow with the input):
//
//     testsupport::PeakMemory peak;          // the peak starts at today's use
//     RunTheOperation();
//     EXPECT_LT(peak.GrowthKiB(), 64 * 1024);
//
// Linux: writing 5 to /proc/self/clear_refs makes the current resident size
// the peak (VmHWM of /proc/self/status). Threads of the process count too.

namespace testsupport {

class PeakMemory {
public:
    // Resets the peak to the current resident size and notes that size.
    PeakMemory();
    // Whether the peak could be reset (false: GrowthKiB is only a lower bound).
    bool Valid() const { return m_valid; }
    // The peak since construction less the resident size at construction;
    // without the reset, how far the peak rose since construction.
    long GrowthKiB() const;

    // VmHWM and VmRSS of /proc/self/status in KiB; -1 when unreadable.
    static long PeakKiB();
    static long ResidentKiB();

private:
    long m_peakAtStartKiB = -1;
    long m_startKiB = -1;
    bool m_valid = false;
};

} // namespace testsupport
