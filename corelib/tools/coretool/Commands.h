#pragma once
// The subcommands of coretool, the core library's test driver. Each command
// group lives in a source file of its own and has one row in main.cpp's
// table. A command gets the arguments after its name and returns the exit
// code.

using CommandFunction = int (*)(int argc, char** argv);

// VersionCommands.cpp
int RunVersion(int argc, char** argv);
int RunVersionReport(int argc, char** argv);

// FileCommands.cpp
int RunCopyWithBackup(int argc, char** argv);

// InstanceCommands.cpp
int RunInstance(int argc, char** argv);

// ParseCommands.cpp
int RunParse(int argc, char** argv);

// LogCommands.cpp
int RunLogSpam(int argc, char** argv);
int RunLogDefault(int argc, char** argv);

// CrashCommands.cpp
int RunCrash(int argc, char** argv);
int RunDebugInit(int argc, char** argv);

// HostCommands.cpp
int RunHost(int argc, char** argv);
