/*
 * Optionally pre-caches game data on the pre-cacher's own thread. When the setting is off, the
 * phase marks itself done and runs the entry tail. Otherwise it wires the pre-cacher's Range and
 * Progress signals to the PreCache progress bar. It also wires the thread's finished signal to
 * OnPreCacheDone, which marks the phase done and runs the entry tail then.
 */
#include "app/Phase_PreCache.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Ui_Patcher.h"
#include "core/UserSettings.h"
#include "patching/DatPreCacher.h"

#include <QProgressBar>

Phase_PreCache::Phase_PreCache(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type), m_pPreCacher(std::make_unique<DatPreCacher>(nullptr))
{
}

Phase_PreCache::~Phase_PreCache() = default;

bool Phase_PreCache::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    if (!UserSettings::GetPreCache()) {
        m_bDone = true;
        return EntryTail();
    }
    QProgressBar* bar = pParent->m_pUI->prgPreCache;
    // A range of 0 to 0 shows the bar as busy until the pre-cacher sends its real range.
    bar->setRange(0, 0);
    bar->setValue(0);
    DatPreCacher* preCacher = m_pPreCacher.get();
    connect(preCacher, &DatPreCacher::Range, bar, &QProgressBar::setRange);
    connect(preCacher, &DatPreCacher::Progress, bar, &QProgressBar::setValue);
    connect(preCacher, &QThread::finished, this, &Phase_PreCache::OnPreCacheDone);
    m_pPhaseManager->UIShowPreCachePage();
    preCacher->start(QThread::InheritPriority);
    return true;
}

void Phase_PreCache::ClearNextPhase()
{
    disconnect(m_pPreCacher.get(), nullptr, pParent->m_pUI->prgPreCache, nullptr);
    disconnect(m_pPreCacher.get(), &QThread::finished, this, &Phase_PreCache::OnPreCacheDone);
}

void Phase_PreCache::OnPreCacheDone()
{
    m_bDone = true;
    (void)EntryTail();
}
