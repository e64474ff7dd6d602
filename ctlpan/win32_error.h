// Windows error codes of the control panel: what the host's statuses and system errors become,
// and the "facility/code - text" form every failure message ends with.
#pragma once

#include <cstdint>
#include <string>

#include "lwcabled/client.h"

namespace lwpanel {

// The codes the panel can meet; the host's kernel statuses are mapped onto them as the
// system maps a driver's status for a user-mode caller.
enum : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidData = 13,
    kErrorNotReady = 21,
    kErrorGenFailure = 31,
    kErrorNotSupported = 50,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorInsufficientBuffer = 122,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorFilenameTooLong = 206,
    kErrorMoreData = 234,
    kErrorMrMidNotFound = 317,  // a status with no Windows counterpart
    kErrorIoDevice = 1117,
    kErrorNotFound = 1168,
    kErrorNoMatch = 1169,
    kErrorConnectionRefused = 1225,
    kErrorNotAllAssigned = 1300,
    kErrorNoSystemResources = 1450,
    kErrorTimeout = 1460,
};

uint32_t Win32FromNtStatus(uint32_t status);
uint32_t Win32FromErrno(int error);
// A failed request: the driver's status when it refused, else the system error of the transport.
uint32_t Win32FromError(const lwcabled::Error& error);

// The message table: the text for a code, or nullptr when there is none.
const char* SystemMessage(uint32_t code);

// "%u/%u - " with the facility (bits 16..28) and the code (low 16 bits), then the code's text;
// only "%u/%u" when the table has no text for it.
std::string ErrorText(uint32_t code);

}  // namespace lwpanel
