/*
 * Fills a developer dialog, once per process, with a tree built from a LoginAccount reply: the
 * ticket, then each subscription whose game matches the configured game name, with its fields and
 * token lists. The static flag is shared by all instances and is set before any element is read.
 * So a later show of any viewer, even after a reply with missing elements, adds nothing, until a
 * test clears the flag through the header's seam.
 */
#include "services/DbgAccountViewer.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "forms/Ui_DbgViewers.h"

#include <QDomElement>
#include <QDomNodeList>
#include <QTreeWidget>

bool DbgAccountViewer::s_bFilled = false;

DbgAccountViewer::DbgAccountViewer(QWidget* parent) : QDialog(parent), ui(new Ui_DbgAccountViewer)
{
    ui->setupUi(this);
}

DbgAccountViewer::~DbgAccountViewer()
{
    delete ui;
}

void DbgAccountViewer::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (s_bFilled)
        return;
    // Set before the checks below, so a reply that fails them is not read again at the next show.
    s_bFilled = true;

    static const char kMethod[] = "DbgAccountViewer::showEvent";
    // A missing element is reported; the rows that follow read the empty
    // element and stay empty.
    const QDomElement body = m_reply.documentElement().firstChildElement(QStringLiteral("soap:Body"));
    LauncherAssertCheck(!body.isNull(), "!body.isNull()", kMethod);
    const QDomElement loginAccountResponse = body.firstChildElement(QStringLiteral("LoginAccountResponse"));
    LauncherAssertCheck(!loginAccountResponse.isNull(), "!loginAccountResponse.isNull()", kMethod);
    const QDomElement loginAccountResult =
        loginAccountResponse.firstChildElement(QStringLiteral("LoginAccountResult"));
    LauncherAssertCheck(!loginAccountResult.isNull(), "!loginAccountResult.isNull()", kMethod);
    const QDomElement ticket = loginAccountResult.firstChildElement(QStringLiteral("Ticket"));
    LauncherAssertCheck(!ticket.isNull(), "!ticket.isNull()", kMethod);

    ui->AddRow(nullptr, QStringLiteral("Ticket"), ticket.text());
    const QDomElement subscriptions = loginAccountResult.firstChildElement(QStringLiteral("Subscriptions"));
    if (subscriptions.isNull())
        return;
    // The parent row exists as soon as a Subscriptions element does, also when no subscription
    // below it matches the game.
    QTreeWidgetItem* subscriptionsRow = ui->AddRow(nullptr, QStringLiteral("Subscriptions"), QString());
    const QString gameName = Config::GetValue(QStringLiteral("GameName"));
    // elementsByTagName visits every descendant, not only direct children, so nested
    // GameSubscription elements are found too.
    const QDomNodeList games = subscriptions.elementsByTagName(QStringLiteral("GameSubscription"));
    for (int i = 0; i < games.size(); ++i) {
        const QDomElement game = games.at(i).toElement();
        if (game.firstChildElement(QStringLiteral("Game")).text() != gameName)
            continue;
        QTreeWidgetItem* row = ui->AddRow(subscriptionsRow, QStringLiteral("GameSubscription"), QString());
        // Each field gets a row even when its element is absent; the value column is then empty.
        for (const char* field :
            {"Game", "Description", "Name", "Status", "ExpirationDate", "NextBillingDate",
                "PendingCancelDate", "AutoRenew", "BillingSystemTime", "AdditionalInfo"}) {
            const QString name = QString::fromLatin1(field);
            ui->AddRow(row, name, game.firstChildElement(name).text());
        }
        for (const char* list : {"ProductTokens", "CustomerServiceTokens"}) {
            const QString name = QString::fromLatin1(list);
            // The list row is added before the null check, so a missing list still shows as an
            // empty row.
            QTreeWidgetItem* tokens = ui->AddRow(row, name, QString());
            const QDomElement tokenList = game.firstChildElement(name);
            if (tokenList.isNull())
                continue;
            const QDomNodeList strings = tokenList.elementsByTagName(QStringLiteral("string"));
            // Token rows have an empty name column; only the token text is shown, in document
            // order.
            for (int k = 0; k < strings.size(); ++k)
                ui->AddRow(tokens, QString(), strings.at(k).toElement().text());
        }
    }
}
