/*
 * Builds a developer dialog that shows the configuration file's data-centre settings, then a reply
 * from the dialog's own data-centre client. That reply adds its servers and worlds, every
 * configuration value and the override values. Each show clears the tree, writes the file rows and
 * starts a new request; the reply's rows are appended after the ones already there. The slot is
 * connected on every show with UniqueConnection, so repeated shows never deliver one reply twice.
 */
#include "services/DbgSettingsViewer.h"

#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "forms/Ui_DbgViewers.h"
#include "services/GLSDataCenterServer.h"

#include <QFont>
#include <QTreeWidget>
#include <QUrl>
#include <QtDebug>

DbgSettingsViewer::DbgSettingsViewer(QWidget* parent)
    : QDialog(parent), ui(new Ui_DbgSettingsViewer), m_pServer(new GLSDataCenterServer(this))
{
    ui->setupUi(this);
}

DbgSettingsViewer::~DbgSettingsViewer()
{
    delete ui;
}

void DbgSettingsViewer::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Connected here rather than in the constructor; UniqueConnection keeps a single connection
    // however often the dialog is shown.
    connect(m_pServer, &GLSDataCenterServer::Response, this, &DbgSettingsViewer::onDataCenterUpdated,
        Qt::UniqueConnection);
    // Without configuration the tree keeps what an earlier show wrote, and no request is sent.
    if (!Config::IsConfigAvailable(this)) {
        qDebug() << "DbgSettingsViewer::on_btnQuery_clicked() - Config is not available.  Bailing.";
        return;
    }
    // Cleared only after the configuration check passed, so rows from an earlier reply go together
    // with the file rows.
    ui->treeDataCenterInfo->clear();
    QTreeWidgetItem* file = ui->AddRow(nullptr, Config::GetConfigFilePath(), QString());
    const QString gameName = Config::GetValue(QStringLiteral("DataCenter.GameName"));
    const QString service = Config::GetValue(QStringLiteral("Launcher.DataCenterService.GLS"));
    ui->AddRow(file, QStringLiteral("Game Name"), gameName);
    ui->AddRow(file, QStringLiteral("World"), Config::GetValue(QStringLiteral("DataCenter.DefaultCenter")));
    ui->AddRow(file, QStringLiteral("Launcher Data Center"), service);
    // Go abandons any request still out from an earlier show, so only this show's reply adds rows.
    m_pServer->Go(gameName, QUrl(service));
}

void DbgSettingsViewer::onDataCenterUpdated(GLSDataCenterServerResponse* response)
{
    // A null reply adds no rows at all, not even the server heading.
    if (response == nullptr)
        return;
    const GLSDataCenter center = response->GetDefaultDataCenter();
    QTreeWidgetItem* server = ui->AddRow(nullptr, QStringLiteral("GLS.DataCenterServer"), QString());
    ui->AddRow(server, QStringLiteral("Game Name"), center.Name);
    ui->AddRow(server, QStringLiteral("Auth Server"), center.AuthServer.toString());
    ui->AddRow(server, QStringLiteral("Launch Config Server"), center.LauncherConfigurationServer.toString());
    ui->AddRow(server, QStringLiteral("Patch Server"), center.PatchServer.toString());
    const QString defaultCenter = Config::GetValue(QStringLiteral("DataCenter.DefaultCenter"));
    for (const GLSWorld& world : center.Worlds) {
        // Each world hangs under the server row; its name is the value column, under a fixed
        // label.
        QTreeWidgetItem* row = ui->AddRow(server, QStringLiteral("World "), world.Name);
        // The world named by DataCenter.DefaultCenter is marked in both columns.
        if (world.Name == defaultCenter) {
            QFont font = row->font(0);
            // 75 is the bold weight on Qt 5's font weight scale.
            font.setWeight(75);
            row->setFont(0, font);
            row->setFont(1, font);
        }
        ui->AddRow(row, QStringLiteral("Login Server"), world.LoginServerUrl.toString());
        ui->AddRow(row, QStringLiteral("Chat Server"), world.ChatServerUrl);
        ui->AddRow(row, QStringLiteral("Status Server"), world.StatusServerUrl.toString());
    }
    QTreeWidgetItem* values = ui->AddRow(nullptr, QStringLiteral("All Config Values"), QString());
    for (auto it = Config::ValuesBegin(); it != Config::ValuesEnd(); ++it)
        ui->AddRow(values, it.key(), Config::GetValue(it.key()));
    QTreeWidgetItem* overrides = ui->AddRow(nullptr, QStringLiteral("Override Values"), QString());
    for (auto it = Config::OverridesBegin(); it != Config::OverridesEnd(); ++it)
        ui->AddRow(overrides, it.key(), it.value());
}
