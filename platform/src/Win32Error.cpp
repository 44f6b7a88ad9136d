/*
 * Maps errno values onto the Windows error codes the program reports, and gives the fixed message
 * text for some of those codes and for one NT status. Win32ErrorFromErrno folds several errno
 * values into one code and sends every unlisted value to kErrorInvalidFunction, so a code cannot
 * be mapped back to a single errno. Win32ErrorText finds a message by binary search over a table
 * kept sorted by code and returns an empty view for a code it lacks. Every table text ends in
 * "\r\n"; the one NT status text does not.
 */
#include "platform/Win32Error.h"

#include <cerrno>

namespace platform {

uint32_t Win32ErrorFromErrno(int err) noexcept
{
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    // Three errno values share this code, so a caller seeing access denied cannot tell a
    // permission failure from a folder met where a file was expected.
    case EISDIR: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EBADF: return kErrorInvalidHandle;
    case EROFS: return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    // A non-blocking lock attempt that finds the lock held fails with EWOULDBLOCK, reported here
    // as a lock violation.
    case EWOULDBLOCK: return kErrorLockViolation;
    case EEXIST: return kErrorAlreadyExists;
    case EXDEV: return kErrorNotSameDevice;
    // The system's process calls refuse the id of a process that does not
    // exist as an invalid parameter.
    case ESRCH:
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    // A quota or a file-size limit refuses a write as a full disk does, so all three report the
    // same code.
    case EFBIG: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EPIPE: return kErrorBrokenPipe;
    case EILSEQ: return kErrorNoUnicodeTranslation;
    case EIO: return kErrorIoDevice;
    case ETIMEDOUT: return kErrorTimeout;
    case ECONNREFUSED: return kErrorConnectionRefused;
    case ECANCELED:
    // An interrupted call is reported like a cancelled one, as an aborted operation.
    case EINTR: return kErrorOperationAborted;
    case ENOTSUP: return kErrorNotSupported;
    // A symbolic link where none is followed.
    case ELOOP: return kErrorCantResolveFilename;
    // Every errno not listed above, including zero's neighbours and negative values, ends here.
    default: return kErrorInvalidFunction;
    }
}

namespace {

// Pairs a code with its message; kTexts must stay in ascending code order, because an entry out of
// order can be missed by the search in Win32ErrorText.
struct ErrorText {
    uint32_t code;
    std::string_view text;
};

// Sorted by code.
constexpr ErrorText kTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {7, "The storage control blocks were destroyed.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {995,
        "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1225, "The remote computer refused the network connection.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
};

} // namespace

std::string_view Win32ErrorText(uint32_t error) noexcept
{
    size_t lo = 0;
    size_t hi = std::size(kTexts);
    while (lo < hi) {
        // Lower-bound search: lo ends at the first entry whose code is not below error. For error
        // 9, index 8 holds 8 and index 9 holds 13, so lo stops at 9.
        const size_t mid = (lo + hi) / 2;
        if (kTexts[mid].code < error)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals the table size when error is above every code, for example 2000 against the last
    // code 1921; for 9 the entry found holds 13, so no text is returned.
    if (lo < std::size(kTexts) && kTexts[lo].code == error)
        return kTexts[lo].text;
    return {};
}

std::string_view NtStatusText(uint32_t status) noexcept
{
    // Only this one status has text; every other status gives an empty view.
    switch (status) {
    case 0xC0000017:
        return "{Not Enough Quota} Not enough virtual memory or paging file quota is available to complete "
               "the "
               "specified operation.";
    default: return {};
    }
}

} // namespace platform
