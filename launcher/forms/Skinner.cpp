#include "forms/Skinner.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QWidget>

void Skinner::ApplySkin(QApplication* app, QWidget* window, QString path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        app->setStyleSheet(QString::fromLatin1(file.readAll()));
        file.close();
    } else {
        qDebug() << "Failed to open qss file{" << path << "}, error:" << file.errorString();
    }
    window->setWindowFlags(Qt::FramelessWindowHint);
}
