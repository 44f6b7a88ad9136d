#pragma once
// The faulting functions of coretool's crash commands (CrashCommands.cpp):
// each faults the way its name says. Not static, so that the executable's
// dynamic symbols name them in a report.

int CrashNullRead();
double CrashFloatDivide();
// A block freed twice: glibc finds it inside free, with the heap's lock held
// while another thread runs, and aborts there.
void CrashDoubleFree();
