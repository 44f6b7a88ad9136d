#pragma once
// A Config whose program folder is a fresh temporary folder, for tests of
// the configuration store and of what reads it. It is the process's Config
// for its lifetime.

#include "core/Config.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

class TempConfig {
public:
    // `subfolder` (may hold blanks): the program folder is that folder of
    // the temporary folder, made here; empty: the temporary folder itself.
    explicit TempConfig(const QString& subfolder = QString());
    TempConfig(const TempConfig&) = delete;
    TempConfig& operator=(const TempConfig&) = delete;

    bool IsValid() const { return m_dir.isValid(); }
    // The program folder (absolute).
    QString Dir() const { return m_programDir; }
    Config& Get() { return m_config; }

    // Writes `content` to `name` in the program folder. False on failure.
    bool WriteFile(const QString& name, const QByteArray& content) const;
    // Writes a local configuration file "NimraLauncher.launcherconfig" whose
    // appSettings element holds `entries` (XML text of add elements) and
    // reads it with Config::IsConfigAvailable.
    bool Load(const QByteArray& entries);
    // Merges a server copy whose appSettings element holds `entries`, as the
    // data-centre client does, with the origin the client would give it.
    static void MergeServerCopy(
        const QByteArray& entries, Config::ValueOrigin origin = Config::ValueOrigin::ServerVerified);

    // The store's ordinary and authoritative entries, sorted by key.
    static QMap<QString, QString> Values();
    static QMap<QString, QString> Overrides();

    // A whole configuration document around `entries`.
    static QByteArray Document(const QByteArray& entries);

private:
    QTemporaryDir m_dir;
    QString m_programDir;
    Config m_config;
};
