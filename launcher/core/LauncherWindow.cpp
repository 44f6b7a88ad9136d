/*
 * Current and SetCurrent share one file-scope pointer, null until set.
 */
#include "core/LauncherWindow.h"

namespace {
LauncherWindow* g_current = nullptr;
} // namespace

LauncherWindow* LauncherWindow::Current()
{
    return g_current;
}

void LauncherWindow::SetCurrent(LauncherWindow* window)
{
    g_current = window;
}
