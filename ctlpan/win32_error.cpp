// Windows error codes of the control panel and their message table.
#include "win32_error.h"

#include <cerrno>
#include <cstdio>

namespace lwpanel {

// Translates failures from two sources, NT status values and errno numbers, into one set of
// Windows error codes, and turns such a code into text for the user. Win32FromError picks the
// source and hands over to the matching translator; ErrorText then formats the resulting code,
// with its sentence taken from SystemMessage. The functions keep no state beyond constant tables,
// so they can be called in any order. Both translations lose detail, since several inputs share
// one code, and cannot be reversed.
uint32_t Win32FromNtStatus(uint32_t status) {
    struct Pair {
        uint32_t status, code;
    };
    // Matching is on the whole 32-bit status, severity bits included, so 0x80000005 gives
    // kErrorMoreData but 0xC0000005 finds no row.
    static constexpr Pair kMap[] = {
        {0x00000000, kErrorSuccess},
        {0x80000005, kErrorMoreData},            // STATUS_BUFFER_OVERFLOW
        {0x80000011, kErrorBusy},                // STATUS_DEVICE_BUSY
        {0xC0000001, kErrorGenFailure},          // STATUS_UNSUCCESSFUL
        {0xC0000002, kErrorInvalidFunction},     // STATUS_NOT_IMPLEMENTED
        {0xC0000008, kErrorInvalidHandle},       // STATUS_INVALID_HANDLE
        {0xC000000D, kErrorInvalidParameter},    // STATUS_INVALID_PARAMETER
        {0xC0000010, kErrorInvalidFunction},     // STATUS_INVALID_DEVICE_REQUEST
        {0xC0000023, kErrorInsufficientBuffer},  // STATUS_BUFFER_TOO_SMALL
        {0xC0000034, kErrorFileNotFound},        // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC000009A, kErrorNoSystemResources},   // STATUS_INSUFFICIENT_RESOURCES
        {0xC00000A3, kErrorNotReady},            // STATUS_DEVICE_NOT_READY
        {0xC00000BB, kErrorNotSupported},        // STATUS_NOT_SUPPORTED
        {0xC0000225, kErrorNotFound},            // STATUS_NOT_FOUND
        {0xC0000272, kErrorNoMatch},             // STATUS_NO_MATCH
    };
    for (const Pair& p : kMap)
        if (p.status == status) return p.code;
    // A status without a row gets its own fallback, not the kErrorGenFailure used for errno.
    // SystemMessage has no row for this constant either.
    return kErrorMrMidNotFound;
}

// Several errno values fold into one code, for example EPIPE and ECONNRESET both become
// kErrorBrokenPipe. An errno without a case becomes kErrorGenFailure.
uint32_t Win32FromErrno(int error) {
    switch (error) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EBADF:
        case ENOTCONN:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EPROTO:
            return kErrorInvalidData;
        case EINVAL:
            return kErrorInvalidParameter;
        case EPIPE:
        case ECONNRESET:
            return kErrorBrokenPipe;
        case EMSGSIZE:
            return kErrorInsufficientBuffer;
        case EBUSY:
        // On Linux EWOULDBLOCK and EAGAIN are the same number, so this case covers both, and
        // adding a separate EAGAIN case would not compile.
        case EWOULDBLOCK:
            return kErrorBusy;
        case EEXIST:
            return kErrorAlreadyExists;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case EIO:
            return kErrorIoDevice;
        case ECONNREFUSED:
            return kErrorConnectionRefused;
        case ETIMEDOUT:
            return kErrorTimeout;
        default:
            return kErrorGenFailure;
    }
}

// The NT status wins when both fields are set; errno is consulted only if the status is zero. With
// both zero the result is still a failure code, so an Error without details is not reported as
// success.
uint32_t Win32FromError(const lwcabled::Error& error) {
    if (error.status != 0) return Win32FromNtStatus(error.status);
    if (error.sys_errno != 0) return Win32FromErrno(error.sys_errno);
    return kErrorGenFailure;
}

// Returns a string literal that the caller must not free, or null for a code without a row, which
// callers have to check.
const char* SystemMessage(uint32_t code) {
    struct Text {
        uint32_t code;
        const char* text;
    };
    static constexpr Text kTable[] = {
        {kErrorSuccess, "The operation succeeded."},
        {kErrorInvalidFunction, "The device does not support this request."},
        {kErrorFileNotFound, "The file or object was not found."},
        {kErrorPathNotFound, "The path was not found."},
        {kErrorTooManyOpenFiles, "Too many files are open."},
        {kErrorAccessDenied, "Access is denied."},
        {kErrorInvalidHandle, "The handle is not valid."},
        {kErrorNotEnoughMemory, "There is not enough memory for this request."},
        {kErrorInvalidData, "The data is not valid."},
        {kErrorNotReady, "The device is not ready."},
        {kErrorGenFailure, "The device could not carry out the request."},
        {kErrorNotSupported, "The request is not supported."},
        {kErrorInvalidParameter, "A parameter is not valid."},
        {kErrorBrokenPipe, "The connection to the device was closed."},
        {kErrorInsufficientBuffer, "The buffer is too small for the data."},
        {kErrorBusy, "The device is in use."},
        {kErrorAlreadyExists, "The object already exists."},
        {kErrorFilenameTooLong, "The file name is too long."},
        {kErrorMoreData, "More data is available."},
        {kErrorIoDevice, "An input/output error occurred on the device."},
        {kErrorNotFound, "The item was not found."},
        {kErrorNoMatch, "There was no match for the item."},
        {kErrorConnectionRefused, "The device refused the connection."},
        {kErrorNotAllAssigned, "Not every privilege asked for was granted to the caller."},
        {kErrorNoSystemResources, "There are not enough system resources for this request."},
        {kErrorTimeout, "The request timed out."},
    };
    for (const Text& t : kTable)
        if (t.code == code) return t.text;
    return nullptr;
}

std::string ErrorText(uint32_t code) {
    char head[32];
    // Splits the code into bits 16 to 28 and the low 16 bits, dropping the top three. 0x80070005
    // gives "7/5", and plain 109 gives "0/109". The longest result, "8191/65535", fits the buffer
    // easily.
    std::snprintf(head, sizeof head, "%u/%u", (code >> 16) & 0x1FFFu, code & 0xFFFFu);
    const char* message = SystemMessage(code);
    // The lookup uses the full code, not just its low half. Without a match the numbers alone are
    // returned, with no dash after them.
    if (!message) return head;
    // Table texts are one line; fold breaks and drop a final space as a formatted text would be.
    std::string text = std::string(head) + " - " + message;
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace lwpanel
