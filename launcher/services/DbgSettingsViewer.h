#pragma once
// A developer dialog that shows, as a tree of names and values, the
// launcher configuration file in use, a fresh data-centre reply (the
// default data centre's servers and its worlds) and every configuration
// value, ordinary and authoritative. Each show clears the tree, writes the
// fixed rows and asks its own data-centre client for the list again; the
// reply's rows are added when it arrives. Nothing in the launcher opens it.
// GUI thread only.

#include <QDialog>

class GLSDataCenterServer;
class GLSDataCenterServerResponse;
class QShowEvent;
class Ui_DbgSettingsViewer;

class DbgSettingsViewer : public QDialog {
    Q_OBJECT
public:
    explicit DbgSettingsViewer(QWidget* parent = nullptr);
    ~DbgSettingsViewer() override;
    DbgSettingsViewer(const DbgSettingsViewer&) = delete;
    DbgSettingsViewer& operator=(const DbgSettingsViewer&) = delete;

public slots:
    void onDataCenterUpdated(GLSDataCenterServerResponse* response);

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui_DbgSettingsViewer* ui;
    GLSDataCenterServer* m_pServer;
};
