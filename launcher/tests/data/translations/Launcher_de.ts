<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- German test translation: most of the form texts (not the world-status and
     server-information defaults, which must fall back to their sources), the
     last-played check box text of both contexts, the progress column and the
     names of the download records ("Dat files" has a translation here that
     must never be used). -->
<TS version="2.1" language="de_DE">
<context>
    <name>DownloadInfoProvider</name>
    <message>
        <source>Files</source>
        <translation>Dateien</translation>
    </message>
    <message>
        <source>Iterations</source>
        <translation>Iterationen</translation>
    </message>
    <message>
        <source>Dat files</source>
        <translation>Dat-Dateien</translation>
    </message>
</context>
<context>
    <name>Patcher</name>
    <message>
        <source>View Config</source>
        <translation>Konfiguration anzeigen</translation>
    </message>
    <message>
        <source>Start fake patching</source>
        <translation>Probe-Patchen starten</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Patch</source>
        <translation>Patchen</translation>
    </message>
    <message>
        <source>Launch Client</source>
        <translation>Client starten</translation>
    </message>
    <message>
        <source>Open Menu</source>
        <translation>Menü öffnen</translation>
    </message>
    <message>
        <source>OpenLanguageMenu</source>
        <translation>Sprachmenü</translation>
    </message>
    <message>
        <source>Open Language Menu</source>
        <translation>Sprachmenü öffnen</translation>
    </message>
    <message>
        <source>Open Support</source>
        <translation>Support öffnen</translation>
    </message>
    <message>
        <source>Open Account</source>
        <translation>Konto öffnen</translation>
    </message>
    <message>
        <source>Open Community</source>
        <translation>Community öffnen</translation>
    </message>
    <message>
        <source>Initializing...</source>
        <translation>Initialisierung...</translation>
    </message>
    <message>
        <source>Eldavorn™ is already running.</source>
        <translation>Eldavorn™ läuft bereits.</translation>
    </message>
    <message>
        <source>Bring the game client window to the front.</source>
        <translation>Das Fenster des Spiels in den Vordergrund holen.</translation>
    </message>
    <message>
        <source>Bring to Front</source>
        <translation>In den Vordergrund</translation>
    </message>
    <message>
        <source>Downloading content</source>
        <translation>Inhalte werden heruntergeladen</translation>
    </message>
    <message>
        <source>Current progress</source>
        <translation>Aktueller Fortschritt</translation>
    </message>
    <message>
        <source>Total progress</source>
        <translation>Gesamtfortschritt</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>Installing Pre-Reqs</source>
        <translation>Voraussetzungen werden installiert</translation>
    </message>
    <message>
        <source>Task</source>
        <translation>Aufgabe</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>Fortschritt</translation>
    </message>
    <message>
        <source>Pre-caching game logic</source>
        <translation>Spiellogik wird vorgeladen</translation>
    </message>
    <message>
        <source>Account username.</source>
        <translation>Benutzername des Kontos.</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Benutzername</translation>
    </message>
    <message>
        <source>Link to the Account Management site</source>
        <translation>Link zur Kontoverwaltung</translation>
    </message>
    <message>
        <source>Account password.</source>
        <translation>Passwort des Kontos.</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
    <message>
        <source>Attempt to enter this world after successfully logging in.</source>
        <translation>Nach erfolgreicher Anmeldung diese Welt betreten.</translation>
    </message>
    <message>
        <source>Enter last played world &quot;&quot;</source>
        <translation>Zuletzt gespielte Welt &quot;&quot;</translation>
    </message>
    <message>
        <source>Enter last played world &quot;%1&quot;</source>
        <translation>Zuletzt gespielte Welt &quot;%1&quot; betreten</translation>
    </message>
    <message>
        <source>Login and continue.</source>
        <translation>Anmelden und fortfahren.</translation>
    </message>
    <message>
        <source>LOG IN</source>
        <translation>ANMELDEN</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Weiter</translation>
    </message>
    <message>
        <source>Enter Transmogrify Account:</source>
        <translation>Transmogrifizierungskonto eingeben:</translation>
    </message>
    <message>
        <source>Refresh the subscription list.</source>
        <translation>Abonnementliste aktualisieren.</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>Select a subscription to play:</source>
        <translation>Abonnement zum Spielen wählen:</translation>
    </message>
    <message>
        <source>Status:</source>
        <translation>Status:</translation>
    </message>
    <message>
        <source>ACCOUNT</source>
        <translation>KONTO</translation>
    </message>
    <message>
        <source>BUY NOW</source>
        <translation>JETZT KAUFEN</translation>
    </message>
    <message>
        <source>REACTIVATE</source>
        <translation>REAKTIVIEREN</translation>
    </message>
    <message>
        <source>Continue to world selection.</source>
        <translation>Weiter zur Weltauswahl.</translation>
    </message>
    <message>
        <source>NEXT</source>
        <translation>WEITER</translation>
    </message>
    <message>
        <source>World Status:</source>
        <translation>Weltstatus:</translation>
    </message>
    <message>
        <source>Enter the selected world</source>
        <translation>Die gewählte Welt betreten</translation>
    </message>
    <message>
        <source>PLAY</source>
        <translation>SPIELEN</translation>
    </message>
    <message>
        <source>Open character transfer wizard</source>
        <translation>Assistenten für Charaktertransfer öffnen</translation>
    </message>
    <message>
        <source>TRANSFER</source>
        <translation>TRANSFER</translation>
    </message>
    <message>
        <source>Available worlds:</source>
        <translation>Verfügbare Welten:</translation>
    </message>
    <message>
        <source>Last Played:</source>
        <translation>Zuletzt gespielt:</translation>
    </message>
    <message>
        <source>Link to the Community site</source>
        <translation>Link zur Community-Seite</translation>
    </message>
    <message>
        <source>COMMUNITY</source>
        <translation>COMMUNITY</translation>
    </message>
    <message>
        <source>Link to the Customer Support site</source>
        <translation>Link zum Kundendienst</translation>
    </message>
    <message>
        <source>SUPPORT</source>
        <translation>HILFE</translation>
    </message>
    <message>
        <source>Access the Launcher Menu</source>
        <translation>Das Menü des Startprogramms öffnen</translation>
    </message>
    <message>
        <source>Minimize the Main Launcher Window</source>
        <translation>Das Startprogramm minimieren</translation>
    </message>
    <message>
        <source>Exit the Launcher</source>
        <translation>Das Startprogramm beenden</translation>
    </message>
</context>
<context>
    <name>Phase_Authentication</name>
    <message>
        <source>Enter last played world &quot;%1&quot;</source>
        <translation>Zuletzt gespielte Welt &quot;%1&quot; betreten</translation>
    </message>
</context>
<context>
    <name>ProgressBarDelegate</name>
    <message>
        <source>Failed </source>
        <translation>Fehlgeschlagen </translation>
    </message>
    <message>
        <source>done</source>
        <translation>fertig</translation>
    </message>
</context>
</TS>
