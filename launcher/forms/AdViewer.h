#pragma once
// STAND-IN until the dialogs and web content are built: the banner label,
// placed by the main window inside the form's adView. It loads nothing yet.

#include <QLabel>

class AdViewer : public QLabel {
    Q_OBJECT
public:
    // steam: the launcher was started with "-steam".
    AdViewer(bool steam, QWidget* parent);

    // Sets the banner up and requests its image; false when the set-up fails
    // (always, for now: there is no banner source yet).
    bool LoadAdView();

    bool IsSteam() const { return m_bSteam; }

public slots:
    // Loads the banner again for the new language.
    void OnCurrentLocaleChanged();

private:
    bool m_bSteam;
};
