#pragma once
// The import of the older launcher's settings ("LauncherUserSettings.xml"):
// its options and its last account are copied into the player settings.

// Reads the older launcher's file from
//   <data location>/../<Product.DocumentFolder>/Launcher/LauncherUserSettings.xml
// (the data location of the organisation and application names the main
// window sets) and stores what it recognises through UserSettings. Every
// failure ends the import quietly with a debug line; the old file is never
// changed. The main window runs it once per player, on the first run, after
// the configuration has been read.
void ImportLegacyLauncherSettings();
