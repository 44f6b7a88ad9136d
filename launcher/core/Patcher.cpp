/*
 * Builds the main window. Initialize checks m_standIn.initializeResult, then sets up the form and
 * links the page switcher to this window. It then starts the phase machine at its default phase
 * and reveals the window, which also drops the splash screen.
 */
#include "core/Patcher.h"

#include "core/PhaseManager.h"
#include "core/UIFlow.h"
#include "forms/CorvaneSplashScreen.h"
#include "forms/Ui_Patcher.h"

#include <QLabel>

Patcher::Patcher(bool steam, QWidget* parent) : QMainWindow(parent), m_pUI(new Ui_Patcher()), m_bSteam(steam)
{
}

Patcher::~Patcher()
{
    delete m_pPhaseManager;
    m_pPhaseManager = nullptr;
    delete m_pUI;
    m_pUI = nullptr;
}

bool Patcher::Initialize(QApplication*)
{
    if (!m_standIn.initializeResult)
        return false;
    // setupUi must come first, because swFlow exists only after it.
    m_pUI->setupUi(this);
    m_pUI->swFlow->SetPatcher(this);
    // Deleting any earlier phase machine lets a repeated Initialize replace it instead of keeping
    // two.
    delete m_pPhaseManager;
    m_pPhaseManager = new PhaseManager(this);
    m_pPhaseManager->OnSetToDefaultInitialPhase();
    RevealLauncher();
    return true;
}

void Patcher::SetLoginQueueText(int which, const QString& text)
{
    QLabel* lines[] = {m_pUI->lblLQTitle, m_pUI->lblLQPosition, m_pUI->lblLQEstimate};
    if (which >= 0 && which < 3 && lines[which] != nullptr)
        lines[which]->setText(text);
}

void Patcher::RevealLauncher()
{
    m_bRevealed = true;
    if (!isVisible()) {
        raise();
        show();
    }
    if (m_pSplashScreen != nullptr) {
        m_pSplashScreen->deleteLater();
        m_pSplashScreen = nullptr;
    }
}
