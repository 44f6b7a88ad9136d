/*
 * Measures how far this process's peak resident memory grows, read from /proc/self/status,
 * resetting the kernel's peak mark at construction when it can.
 */
#include "testsupport/PeakMemory.h"

#include <fstream>
#include <string>

namespace testsupport {

namespace {

// The value of the "<key>:" line of /proc/self/status ("VmHWM:  1234 kB").
long StatusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == key + ":") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        // Skips the rest of any other line.
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

} // namespace

PeakMemory::PeakMemory() : m_peakAtStartKiB(PeakKiB())
{
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 resets VmHWM to the current resident size; if that or reading VmRSS fails,
    // GrowthKiB measures from the peak at construction instead.
    clear << "5";
    clear.flush();
    m_valid = static_cast<bool>(clear);
    m_startKiB = ResidentKiB();
    m_valid = m_valid && m_startKiB >= 0;
}

long PeakMemory::GrowthKiB() const
{
    return m_valid ? PeakKiB() - m_startKiB : PeakKiB() - m_peakAtStartKiB;
}

long PeakMemory::PeakKiB()
{
    return StatusKiB("VmHWM");
}

long PeakMemory::ResidentKiB()
{
    return StatusKiB("VmRSS");
}

} // namespace testsupport
