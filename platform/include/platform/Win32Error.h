#pragma once
// errno -> Win32 error codes, and the standard English texts of those codes.
//
// The design reports every file-system failure as a Win32 error code (and as
// the HRESULT 0x80070000 | code). This table is the one place where Linux
// errno values become those codes; the core library and the launcher's error
// texts both read it.

#include <cstdint>
#include <string_view>

namespace platform {

// Win32 codes the system names directly.
enum Win32Error : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorArenaTrashed = 7,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidData = 13,
    kErrorOutOfMemory = 14,
    kErrorNotSameDevice = 17,
    kErrorNoMoreFiles = 18,
    kErrorWriteProtect = 19,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleEof = 38,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorInvalidName = 123,
    kErrorModNotFound = 126,
    kErrorProcNotFound = 127,
    kErrorDirNotEmpty = 145,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorFilenameExcedRange = 206,
    kErrorDirectory = 267,
    kErrorOperationAborted = 995,
    kErrorIoDevice = 1117,
    kErrorNoUnicodeTranslation = 1113,
    kErrorCancelled = 1223,
    kErrorConnectionRefused = 1225,
    kErrorTimeout = 1460,
    kErrorCantResolveFilename = 1921,
};

// Maps an errno value to its Win32 code. Unknown values map to
// kErrorInvalidFunction; 0 maps to 0.
uint32_t Win32ErrorFromErrno(int err) noexcept;

// The standard English message of a Win32 code, ending in "\r\n" as the
// system's own texts do; empty when the code has no text here.
std::string_view Win32ErrorText(uint32_t error) noexcept;

// The system's message text of an exception status code that has no short
// name of its own (the crash report names the common ones itself); empty for
// a code without a text here.
std::string_view NtStatusText(uint32_t status) noexcept;

} // namespace platform
