// The main window's subscription and world pages: the account's
// subscriptions, and the worlds of the default data centre ordered, coloured
// by their status and by what the account may enter, with the world played
// last and when. Rows are tied to worlds by name (column 0, Qt::UserRole),
// never by row number, because status updates may reorder or drop worlds.

#include "app/Patcher.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GameSubscription.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/UrlOpener.h"
#include "core/UserSettings.h"
#include "forms/MainPageButton.h"
#include "patching/PatchFlow.h"
#include "services/GameClientStarter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVector>
#include <QtDebug>

#include <functional>

namespace {

// Green marks an available world's name. Every other world's name is red.
const QColor kAvailableColour(0x008000);

// Column-0 and column-1 colours of a world row.
void ColourWorldRow(QTreeWidgetItem* item, const GLSWorld& world)
{
    item->setForeground(0, QBrush(world.m_status.IsAvailable() ? kAvailableColour : QColor(Qt::red)));
    // Column 1, the last-played text, is white whatever the status.
    item->setForeground(1, QBrush(Qt::white));
}

} // namespace

bool Patcher::IsStillPatching(const char* method) const
{
    // No flow, or a flow in PatchFlow_Done, counts as not patching. Otherwise it logs the caller's
    // name and reports true, and the caller returns.
    if (m_pPatchFlow == nullptr || m_pPatchFlow->GetProgress() == PatchFlow::PatchFlow_Done)
        return false;
    qWarning() << method << "- still patching client.  Bailing out!";
    return true;
}

QString Patcher::GetRelativeDateText(qint64 ageMs)
{
    constexpr qint64 kDay = 86400000;
    // An age of zero or less, such as a last-played time in the future, reads "Today".
    if (ageMs <= 0)
        return tr("Today");
    struct Step {
        qint64 atLeast;
        qint64 unit;
        const char* text;
    };
    static const Step steps[] = {
        {730 * kDay, 365 * kDay, QT_TR_NOOP("%n Years Ago")},
        {365 * kDay, 365 * kDay, QT_TR_NOOP("%n Year Ago")},
        {60 * kDay, 30 * kDay, QT_TR_NOOP("%n Months Ago")},
        {30 * kDay, 30 * kDay, QT_TR_NOOP("%n Month Ago")},
        {14 * kDay, 7 * kDay, QT_TR_NOOP("%n Weeks Ago")},
        {7 * kDay, 7 * kDay, QT_TR_NOOP("%n Week Ago")},
        {2 * kDay, kDay, QT_TR_NOOP("%n Days Ago")},
    };
    // The steps are checked from the largest, and the first match wins. For example, 45 days is
    // under 60 days but at least 30, so it gives 45/30 = 1 and "1 Month Ago". 800 days gives
    // 800/365 = 2 and "2 Years Ago".
    for (const Step& step : steps) {
        if (ageMs >= step.atLeast)
            return tr(step.text, nullptr, static_cast<int>(ageMs / step.unit));
    }
    // From 1 day up to 2 days reads "Yesterday"; under 1 day reads "Today".
    return ageMs >= kDay ? tr("Yesterday") : tr("Today");
}

// --- Subscriptions ---------------------------------------------------------------

bool Patcher::BuildSubscriptionList()
{
    // Refuses to rebuild during a patch and returns false. In every other case it returns true,
    // even when the starter assert fails and the list is left empty.
    if (IsStillPatching("Patcher::BuildSubscriptionList"))
        return false;
    QTreeWidget* tree = m_pUI->treSubscriptions;
    tree->clear();
    m_pUI->selectSubscriptionButton->setEnabled(false);
    if (!LauncherAssert(m_pGameClientStarter != NULL, "Patcher::BuildSubscriptionList"))
        return true;
    (void)m_pGameClientStarter->PopulateSubscriptionWidget(tree); // false only for a null tree
    tree->resizeColumnToContents(0);
    // The first subscription is selected by default.
    if (tree->topLevelItemCount() > 0) {
        QTreeWidgetItem* pItem = tree->topLevelItem(0);
        if (LauncherAssert(NULL != pItem, "Patcher::BuildSubscriptionList"))
            tree->setCurrentItem(pItem);
    } else {
        qWarning() << "Patcher::BuildSubscriptionList - No subscriptions!";
    }
    // After the selection: the first build's selection is forwarded by
    // OnAuthenticationComplete itself.
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &Patcher::OnSubscriptionSelectionChanged,
        Qt::UniqueConnection);
    connect(tree, &QTreeWidget::itemActivated, this, &Patcher::on_selectSubscriptionButton_clicked,
        Qt::UniqueConnection);
    return true;
}

QString Patcher::SelectSubscription() const
{
    // Returns the subscription name stored in column 0 under Qt::UserRole, not the visible text.
    // With an empty list or no selection it returns an empty string.
    const QList<QTreeWidgetItem*> selected = m_pUI->treSubscriptions->selectedItems();
    if (m_pUI->treSubscriptions->topLevelItemCount() == 0 || selected.isEmpty())
        return QString();
    if (!LauncherAssert(
            m_pUI->treSubscriptions->selectedItems().first() != NULL, "Patcher::SelectSubscription"))
        return QString();
    return selected.first()->data(0, Qt::UserRole).toString();
}

QTreeWidget* Patcher::SubscriptionList() const
{
    return m_pUI->treSubscriptions;
}

void Patcher::ShowSubscriptionButtons(bool play, bool purchase, bool reactivate, bool inaccessible)
{
    // The play button is always visible and only its enabled state changes. The other three
    // buttons are shown only when they are enabled.
    m_pUI->selectSubscriptionButton->setEnabled(play);
    m_pUI->selectSubscriptionButton->setVisible(true);
    m_pUI->purchaseButton->setEnabled(purchase);
    m_pUI->purchaseButton->setVisible(purchase);
    m_pUI->reactivateButton->setEnabled(reactivate);
    m_pUI->reactivateButton->setVisible(reactivate);
    m_pUI->accountButton->setEnabled(inaccessible);
    m_pUI->accountButton->setVisible(inaccessible);
}

void Patcher::on_selectSubscriptionButton_clicked()
{
    const QString name = SelectSubscription();
    if (name.isEmpty()) {
        qWarning() << "Patcher::on_selectSubscriptionButton_clicked - no subscription selected yet!\n";
        return;
    }
    // The button is disabled before the choice is passed on, so a second click or activation of
    // the list cannot send the choice again.
    m_pUI->selectSubscriptionButton->setEnabled(false);
    (void)m_pGameClientStarter->OnChooseSubscription(name); // its outcome reaches the phase by signal
}

void Patcher::OnSubscriptionSelectionChanged()
{
    if (m_pGameClientStarter != nullptr)
        m_pGameClientStarter->OnSelectionChanged();
}

void Patcher::OnAuthenticationComplete(bool success)
{
    if (!success) {
        // After a failed login, the password is selected and the login button re-enabled for
        // another try.
        m_pUI->txtPassword->selectAll();
        m_pUI->loginButton->setEnabled(true);
        return;
    }
    // The handler removes itself, so a later authentication does not rebuild the subscription page
    // again.
    disconnect(m_pGameClientStarter, &GameClientStarter::AuthenticationComplete, this,
        &Patcher::OnAuthenticationComplete);
    (void)BuildSubscriptionList(); // false only while patching; the page stays as it was
    m_pUI->lblRefresh->setEnabled(true);
    m_pUI->lblRefresh->show();
    m_pUI->lblRefreshDisabled->hide();
    m_pGameClientStarter->OnSelectionChanged();
}

QString Patcher::LinkTarget(const QString& key)
{
    QString value;
    // Returns a null QString when the key is missing or the localized value is not an openable
    // address. Callers test isNull to leave out the link.
    if (!Config::TryGetValue(key, value))
        return QString();
    QString localized;
    LocaleManager::Localize(value, localized);
    if (!UrlOpener::IsOpenable(QUrl(localized))) {
        qWarning() << "Patcher - not a web address, shown without a link:" << key;
        return QString();
    }
    // An apostrophe would end a single-quoted attribute.
    return localized.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

// --- Worlds -----------------------------------------------------------------------

QList<GLSWorld> Patcher::OrderWorlds(const QList<GLSWorld>& worlds) const
{
    // Three passes build the order. First comes the last world played, then the worlds in the
    // current language, where an empty language counts as EN, then all the rest. Within each pass
    // the response order is kept, and the taken flags keep any world from appearing twice. For
    // example, with worlds A (DE), B (EN) and C (no language), last world C and language en, the
    // order is C, B, A.
    const QString lastWorld = UserSettings::GetLastWorldName(UserNameText());
    const QString language = LocaleManager::GetCurrentLanguageCode().toUpper();
    QList<GLSWorld> ordered;
    QVector<bool> taken(worlds.size(), false);
    const auto pass = [&](const std::function<bool(const GLSWorld&)>& wanted) {
        for (int i = 0; i < worlds.size(); ++i) {
            if (!taken[i] && wanted(worlds[i])) {
                taken[i] = true;
                ordered.append(worlds[i]);
            }
        }
    };
    // A null last-world name skips this pass.
    pass([&](const GLSWorld& world) { return !lastWorld.isNull() && world.Name == lastWorld; });
    pass([&](const GLSWorld& world) {
        const QString worldLanguage =
            world.Language.isEmpty() ? QStringLiteral("EN") : world.Language.toUpper();
        return worldLanguage == language;
    });
    pass([](const GLSWorld&) { return true; });
    return ordered;
}

bool Patcher::BuildWorldList()
{
    if (IsStillPatching("Patcher::BuildWorldList"))
        return false;
    QTreeWidget* tree = m_pUI->treWorldSelection;
    // The player's choice is a world, not a row: a rebuild (every status
    // update) keeps it selected while the world is still listed.
    const QList<QTreeWidgetItem*> selectedBefore = tree->selectedItems();
    // The name is read before the tree is cleared, because clear deletes the selected item.
    const QString chosenWorld =
        selectedBefore.isEmpty() ? QString() : selectedBefore.first()->data(0, Qt::UserRole).toString();
    m_pUI->worldTitle->setText(QString());
    m_pUI->worldDescription->setText(QString());
    // Reset so that GetSelectedWorldIndex returns -1 while nothing is selected after the rebuild.
    m_nSelectedWorldIndex = -1;
    tree->clear();
    m_pUI->launchClientButton->setEnabled(false);
    // UniqueConnection is needed because this runs on every rebuild.
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &Patcher::OnWorldSelectionChanged,
        Qt::UniqueConnection);
    connect(tree, &QTreeWidget::itemActivated, this, &Patcher::on_launchClientButton_clicked,
        Qt::UniqueConnection);
    // The status labels' links go through the URL opener.
    for (QLabel* label : {m_pUI->worldStatus, m_pUI->lblServerInfo})
        connect(label, &QLabel::linkActivated, this, &Patcher::OnWorldLinkActivated, Qt::UniqueConnection);

    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    if (!LauncherAssert(Config::GetGLSDataCenterResponse() != NULL, "Patcher::BuildWorldList"))
        return true;
    GameSubscription subscription;
    // The current subscription's account roles are applied to the response before its worlds are
    // read.
    if (m_pGameClientStarter != nullptr &&
        m_pGameClientStarter->FindSubscription(m_pGameClientStarter->m_strSubscriptionName, subscription))
        response->ApplyAccountRoles(subscription);

    const QString user = UserNameText();
    // One clock reading serves every row, so all ages are measured from the same moment.
    const qint64 now = m_worldListClock();
    const QList<GLSWorld> worlds = OrderWorlds(response->GetWorlds());
    for (int i = 0; i < worlds.size(); ++i) {
        const GLSWorld& world = worlds[i];
        auto* item = new QTreeWidgetItem();
        tree->insertTopLevelItem(i, item);
        // The shown text may carry qualifiers, as in "Name [x]". Matching always uses the bare
        // name stored under Qt::UserRole.
        item->setText(0,
            world.Qualifiers.isEmpty()
                ? world.Name
                : world.Name + QStringLiteral(" [") + world.Qualifiers + QStringLiteral("]"));
        ColourWorldRow(item, world);
        const QDateTime lastPlayed = UserSettings::GetWorldLastPlayed(user, world.Name);
        if (lastPlayed.isValid()) {
            item->setText(1, GetRelativeDateText(now - lastPlayed.toMSecsSinceEpoch()));
            QFont font = item->font(1);
            // The weight (75, bold) is taken from column 1's font but applied to column 0, so
            // worlds played before have bold names.
            font.setWeight(75);
            item->setFont(0, font);
        }
        item->setData(0, Qt::UserRole, world.Name);
    }

    if (tree->topLevelItemCount() > 0) {
        QTreeWidgetItem* pItem = tree->topLevelItem(0);
        // The automatic entry goes to row 0 (the last-played world) once it
        // is available; until then the player may choose another world.
        const int firstIndex =
            pItem != nullptr ? response->FindWorldIndex(pItem->data(0, Qt::UserRole).toString()) : -1;
        // Automatic entry needs four things: the checkbox ticked, a stored last world, row 0's
        // world found in the response, and that world available.
        const bool automaticEntry = m_pUI->checkEnterLastPlayed->checkState() == Qt::Checked &&
            !UserSettings::GetLastWorldName(user).isNull() && firstIndex >= 0 &&
            response->GetWorld(firstIndex).m_status.IsAvailable();
        // Otherwise the player's earlier choice is selected again. If that world is no longer
        // listed, row 0 stays selected.
        if (!automaticEntry && !chosenWorld.isNull()) {
            for (int row = 0; row < tree->topLevelItemCount(); ++row) {
                if (tree->topLevelItem(row)->data(0, Qt::UserRole).toString() == chosenWorld) {
                    pItem = tree->topLevelItem(row);
                    break;
                }
            }
        }
        if (LauncherAssert(NULL != pItem, "Patcher::BuildWorldList"))
            tree->setCurrentItem(pItem);
        // This follows setCurrentItem so that GetSelectedWorldIndex sees row 0 when the launch
        // runs.
        if (automaticEntry)
            on_launchClientButton_clicked();
    } else {
        qWarning() << "Patcher::BuildWorldList - No worlds!";
    }
    // Queued: the recolouring runs after the world-selection phase has
    // rebuilt the list for the same update.
    connect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, this, &Patcher::OnWorldStatusIsUpToDate,
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
    return true;
}

int Patcher::GetSelectedWorldIndex() const
{
    QTreeWidget* tree = m_pUI->treWorldSelection;
    const QList<QTreeWidgetItem*> selectedItems = tree->selectedItems();
    // With no selection, the index remembered at the last launch is returned, or -1 after a
    // rebuild.
    if (tree->topLevelItemCount() == 0 || selectedItems.isEmpty())
        return m_nSelectedWorldIndex;
    if (!LauncherAssert(selectedItems.first() != NULL, "Patcher::GetSelectedWorldIndex"))
        return -1;
    const GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    // The index is found by the world's name in the response, not by the row's position.
    return response != nullptr
        ? response->FindWorldIndex(selectedItems.first()->data(0, Qt::UserRole).toString())
        : -1;
}

void Patcher::OnWorldSelectionChanged()
{
    const QList<QTreeWidgetItem*> selected = m_pUI->treWorldSelection->selectedItems();
    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    if (selected.isEmpty() || response == nullptr)
        return;
    const int index = GetSelectedWorldIndex();
    // A stale index, for example after the response dropped worlds, leaves the details as they
    // were.
    if (index < 0 || index >= response->GetWorldCount())
        return;
    const GLSWorld& world = response->AccessWorld(index);
    QTreeWidgetItem* item = selected.first();
    const bool available = world.m_status.IsAvailable();
    m_pUI->launchClientButton->setEnabled(available);

    // The VIP colour of the chosen subscription; an unknown name gives an
    // empty record, which is not VIP.
    const auto subscriptionColour = [this] {
        GameSubscription subscription;
        if (m_pGameClientStarter != nullptr)
            (void)m_pGameClientStarter->FindSubscription(
                m_pGameClientStarter->m_strSubscriptionName, subscription);
        // An account with VIP gets green, and any other account, including one with no starter,
        // gets orange.
        return m_pGameClientStarter != nullptr && m_pGameClientStarter->IsVIPSubscription(subscription)
            ? QStringLiteral("#008000")
            : QStringLiteral("#D87100");
    };

    QString colour;
    // There are three cases. An available world that needs a subscription gets the account's
    // colour and an upsell link. An available world that does not gets green "UP". Any other world
    // is red.
    if (available && world.m_status.m_bRequireSubscription) {
        colour = subscriptionColour();
        const QString text = tr("VIP REQUIRED",
            "On the world selection page, this label indicats that this world requires VIP to play.");
        const QString url = LinkTarget(QStringLiteral("URL.VIPUpsell"));
        // Without a usable link, the label shows the escaped text only.
        m_pUI->worldStatus->setText(url.isNull()
                ? text.toHtmlEscaped()
                : QStringLiteral(
                      "<a href=\"%1\"><span style=\" text-decoration: underline; color:%2;\">%3</span></a>")
                      .arg(url, colour, text.toHtmlEscaped()));
        m_pUI->worldStatus->setStyleSheet(
            QStringLiteral("QLabel { color : ") + colour + QStringLiteral("; }"));
        m_pUI->treWorldSelection->setStyleSheet(
            QStringLiteral("QTreeWidget::item:selected { background-color: ") + colour +
            QStringLiteral("; }"));
    } else if (available) {
        // A rich label (the VIP case's link): the translated text is escaped.
        m_pUI->worldStatus->setText(tr("UP").toHtmlEscaped());
        m_pUI->worldStatus->setStyleSheet(QStringLiteral("QLabel { color : #008000; }"));
        m_pUI->treWorldSelection->setStyleSheet(
            QStringLiteral("QTreeWidget::item:selected { background-color: #006400; }"));
    } else {
        // A world that is up but not available reads "CLOSED"; a world that is not up reads
        // "DOWN".
        m_pUI->worldStatus->setText(
            world.m_status.m_bUp ? tr("CLOSED").toHtmlEscaped() : tr("DOWN").toHtmlEscaped());
        m_pUI->worldStatus->setStyleSheet(QStringLiteral("QLabel { color : red; }"));
        m_pUI->treWorldSelection->setStyleSheet(
            QStringLiteral("QTreeWidget::item:selected { background-color: #8b0000; }"));
    }

    if (world.m_status.m_bLegendaryActive) {
        // The legendary label reuses the VIP colour when that case set one. Otherwise it works out
        // the account's colour itself.
        if (colour.isEmpty())
            colour = subscriptionColour();
        const QString text =
            tr("This is a Legendary Server", "World selection, indicates that this is a Legendary Server")
                .toHtmlEscaped();
        const QString url = LinkTarget(QStringLiteral("URL.LegendaryServerInfo"));
        m_pUI->lblServerInfo->setText(url.isNull()
                ? QStringLiteral("<span style=\" color:%1; font-weight: bold;\">%2</span>").arg(colour, text)
                : QStringLiteral("<a href=\"%1\"><span style=\" text-decoration: underline; color:%2; "
                                 "font-weight: bold;\">%3</span></a>")
                      .arg(url, colour, text));
    } else {
        m_pUI->lblServerInfo->clear();
    }

    m_pUI->worldTitle->setText(item->text(0));
    // The last-played label takes precedence over "Recommended World", which only the top row
    // gets.
    if (UserSettings::GetLastWorldName(UserNameText()) == world.Name)
        m_pUI->worldDescription->setText(tr("Last Played World"));
    else if (m_pUI->treWorldSelection->indexOfTopLevelItem(item) == 0)
        m_pUI->worldDescription->setText(tr("Recommended World"));
    else
        m_pUI->worldDescription->setText(QString());
}

void Patcher::on_launchClientButton_clicked()
{
    const int index = GetSelectedWorldIndex();
    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    // The index and availability are checked again because the status may have changed since the
    // world was selected.
    if (response == nullptr || index < 0 || index >= response->GetWorldCount())
        return;
    const GLSWorld world = response->GetWorld(index);
    if (!world.m_status.IsAvailable())
        return;
    m_pUI->launchClientButton->setEnabled(false);
    // The index is remembered so that GetSelectedWorldIndex still returns it once a rebuild has
    // cleared the selection.
    m_nSelectedWorldIndex = index;
    UserSettings::SetLastPlayedWorld(UserNameText(), world.Name);
    emit UserSelectedWorld();
}

void Patcher::OnWorldStatusIsUpToDate(int worldIndex)
{
    QTreeWidget* tree = m_pUI->treWorldSelection;
    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    if (response == nullptr)
        return;
    // -1 means every world. Rows whose world has left the response are deleted, and the others are
    // recoloured from their own record.
    if (worldIndex == -1) {
        for (int row = 0; row < tree->topLevelItemCount();) {
            QTreeWidgetItem* item = tree->topLevelItem(row);
            const int index = response->FindWorldIndex(item->data(0, Qt::UserRole).toString());
            if (index < 0) {
                delete tree->takeTopLevelItem(row); // the next row moves into its place
                continue;
            }
            ColourWorldRow(item, response->GetWorld(index));
            ++row;
        }
    } else if (worldIndex >= 0 && worldIndex < response->GetWorldCount()) {
        const GLSWorld world = response->GetWorld(worldIndex);
        for (int row = 0; row < tree->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = tree->topLevelItem(row);
            if (item->data(0, Qt::UserRole).toString() == world.Name) {
                ColourWorldRow(item, world);
                break;
            }
        }
    }
    // The details pane is refreshed in both cases, so the status label follows the new colours.
    OnWorldSelectionChanged();
}

void Patcher::OnWorldLinkActivated(QString link)
{
    (void)UrlOpener::Open(QUrl(link)); // the opener logs what it refuses
}
