#pragma once
// One input for the reader of handed-over secrets: the bytes in a sealed
// memory file at a descriptor the variable names, as the patch client hands
// them over, then taken as the self-patcher takes them at its start.
// Checks what holds for any input: the answer is Taken or Refused (never
// Absent, the variable was set); the variable is gone after; the file is
// closed after; values taken are non-empty, hold no 0 byte, and with their
// end bytes make up the input exactly, within the bound; a refusal gives a
// reason and no values. Returns false when an invariant breaks.
#include "platform/CommandLine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

inline bool RenewerHandOverOne(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("handed-harness", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return true; // no file to hand over: nothing to check
    size_t written = 0;
    while (written < size) {
        const ssize_t put = write(fd, data + written, size - written);
        if (put <= 0) {
            close(fd);
            return true;
        }
        written += static_cast<size_t>(put);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return true;
    }
    setenv(platform::kHandedSecretsVariable, std::to_string(fd).c_str(), 1);
    std::vector<std::string> values;
    std::string why;
    const platform::HandOver result = platform::TakeHandedSecrets(values, why);
    const bool variableGone = std::getenv(platform::kHandedSecretsVariable) == nullptr;
    const bool fileClosed = fcntl(fd, F_GETFD) == -1;
    if (!fileClosed)
        close(fd);
    if (!variableGone || !fileClosed)
        return false;
    if (result == platform::HandOver::Refused)
        return values.empty() && !why.empty();
    if (result != platform::HandOver::Taken || size > platform::kMaxHandedSecretsBytes)
        return false;
    std::string joined;
    for (const std::string& value : values) {
        if (value.empty() || value.find('\0') != std::string::npos)
            return false;
        joined += value;
        joined += '\0';
    }
    return joined == std::string(reinterpret_cast<const char*>(data), size);
}
