/*
 * Lets a test build kill or stop the process when a named point is reached, with the point chosen
 * through the ELD_TEST_KILL_AT and ELD_TEST_STOP_AT environment variables; in other builds the
 * calls do nothing. KillPointPhase sets a per-thread prefix for point names, and
 * InstallFileStepPoints sends file-copy steps and platform name seams to points.
 */
#include "FettleKillPoint.h"

namespace {

thread_local const char* t_phase = nullptr;

} // namespace

// Only the pointer is kept, so the prefix text must outlive the phase; the destructor restores the
// outer phase, which lets phases nest.
KillPointPhase::KillPointPhase(const char* prefix) noexcept : m_previous(t_phase)
{
    t_phase = prefix;
}

KillPointPhase::~KillPointPhase()
{
    t_phase = m_previous;
}

#ifdef ELD_TEST_HOOKS

#include "corelib/CopyWithBackup.h"

#include <platform/ByIdentity.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whether `variable` names the point and this is the n-th time it is reached.
bool ReachedAt(const char* variable, const char* point, std::atomic<unsigned long>& reached)
{
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return false;
    const std::string text = value;
    const size_t colon = text.find(':');
    // The value is "point" or "point:n". With no colon the whole value is compared. A count that
    // does not parse is 0 and never matches, since the counter is at least 1 after the increment.
    if (text.compare(0, colon, point) != 0)
        return false;
    const unsigned long count =
        colon == std::string::npos ? 1 : std::strtoul(text.c_str() + colon + 1, nullptr, 10);
    return ++reached == count;
}

} // namespace

void ReachKillPoint(const char* point)
{
    static std::atomic<unsigned long> killReached{0};
    static std::atomic<unsigned long> stopReached{0};
    // A phase prefix "x-" and the point "installed" give "x-installed".
    const std::string named = t_phase ? std::string(t_phase) + point : std::string(point);
    if (ReachedAt("ELD_TEST_KILL_AT", named.c_str(), killReached))
        std::raise(SIGKILL);
    if (ReachedAt("ELD_TEST_STOP_AT", named.c_str(), stopReached))
        std::raise(SIGSTOP);
}

namespace {

void ReachFileStepPoint(FileStep step)
{
    static constexpr const char* kNames[] = {"stale-backup-removed", "copy-written", "backed-up", "installed",
        "source-removed", "put-back-halfway"};
    const auto index = static_cast<size_t>(step);
    // Names are picked by the step's numeric value; values beyond the table are ignored.
    if (index < sizeof kNames / sizeof kNames[0])
        ReachKillPoint(kNames[index]);
}

void ReachNameSeamPoint(platform::NameSeam seam)
{
    static constexpr const char* kNames[] = {"before-exchange", "after-exchange", "before-rename",
        "after-rename", "before-remove", "after-remove"};
    const auto index = static_cast<size_t>(seam);
    if (index < sizeof kNames / sizeof kNames[0])
        ReachKillPoint(kNames[index]);
}

} // namespace

void InstallFileStepPoints()
{
    const char* kill = std::getenv("ELD_TEST_KILL_AT");
    const char* stop = std::getenv("ELD_TEST_STOP_AT");
    // Hooks are set only when one of the variables is non-empty; otherwise file steps and name
    // seams reach no points.
    if ((kill && *kill) || (stop && *stop)) {
        (void)SetFileStepHook(&ReachFileStepPoint);
        platform::SetNameSeamHook(&ReachNameSeamPoint);
    }
}

#else

void ReachKillPoint(const char*)
{
}

void InstallFileStepPoints()
{
}

#endif
