/*
 * Runs the uninstaller and hands its exit status to the system.
 */
#include "sweepout/Uninstall.h"

int main()
{
    return sweepout::RunSweepout();
}
