/*
 * Hands the whole start-up to LauncherMain and returns its exit code.
 */
#include "app/LauncherMain.h"

int main(int argc, char** argv)
{
    return LauncherMain(argc, argv);
}
