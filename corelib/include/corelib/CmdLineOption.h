#pragma once
// One option of a command line: how its value is taken and where it lands.
// Programs describe their options with these records (through
// CmdLineOptionTable::AddOption) in their CmdLineParser::RegisterOptions.

#include "corelib/CoreString.h"

#include <cstdint>

// Type codes. The low four bits are the kind: 1 a switch, 2 a value that is
// required (the next argument is taken even when it looks like an option),
// 3 a value that is optional; any other kind takes its value from the next
// argument, which may be missing. Bit 3 (kCmdLineNameValue) also allows
// "name=value" in one argument. The rest of the low byte selects what is
// stored through the target; any other code stores nothing and succeeds.
enum CmdLineType : uint32_t {
    kCmdLineSwitch = 0x11, // int32_t: the switch value
    kCmdLineSwitchBool = 0x71, // bool: switch value != 0
    kCmdLineLong = 0x22, // int32_t, strtol base 0
    kCmdLineULong = 0x2A, // uint32_t, strtoul base 0
    kCmdLineString = 0x32, // CoreString (system ANSI code page)
    kCmdLineWString = 0x3A, // CoreWString, copied
    kCmdLineFloat = 0x42, // float, "%f"; fails unless a number is read
    kCmdLineDouble = 0x52, // double, "%lf"; fails unless a number is read
    kCmdLineUShort = 0x62, // uint16_t, "%hu"; fails unless a number is read
    kCmdLineBool = 0x82, // bool, "%d" != 0; fails unless a number is read
    kCmdLineInt64 = 0x92, // int64_t: unsigned 64-bit parse, overflow gives all bits set
};

inline constexpr uint32_t kCmdLineKindMask = 0x0F;
inline constexpr uint32_t kCmdLineKindSwitch = 1;
inline constexpr uint32_t kCmdLineKindRequired = 2;
inline constexpr uint32_t kCmdLineKindOptional = 3;
inline constexpr uint32_t kCmdLineNameValue = 0x08;

struct CmdLineOption {
    uint32_t type = 0;
    // The short option character (one byte); 0 for none. Case-sensitive.
    uint32_t shortChar = 0;
    // Empty for the positional option (at most one per table).
    CoreString longName;
    CoreString helpText;
    // Receives the value; nullptr converts it and drops it.
    void* target = nullptr;
    uint32_t switchValue = 0;
    uint32_t reserved = 0;

    uint32_t Kind() const noexcept { return type & kCmdLineKindMask; }
    bool AllowsNameValue() const noexcept { return (type & kCmdLineNameValue) != 0; }
};
