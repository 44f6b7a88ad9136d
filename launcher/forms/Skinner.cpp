#include "forms/Skinner.h"

#include "core/LauncherUtils.h"

#include <QApplication>
#include <QDebug>
#include <QWidget>

void Skinner::ApplySkin(QApplication* app, QWidget* window, QString path)
{
    QByteArray sheet;
    QString error;
    if (ReadRegularFile(path, &sheet, &error))
        app->setStyleSheet(QString::fromLatin1(sheet));
    else
        qDebug() << "Failed to open qss file{" << path << "}, error:" << error;
    window->setWindowFlags(Qt::FramelessWindowHint);
}
