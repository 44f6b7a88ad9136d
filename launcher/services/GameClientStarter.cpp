#include "services/GameClientStarter.h"

GameClientStarter::GameClientStarter(QObject* parent) : QObject(parent)
{
}
