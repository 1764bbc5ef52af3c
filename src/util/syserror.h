// Texts for operating-system error numbers, for log lines and user messages.
//
// Thread-safe: uses only the reentrant forms of the C library's error texts.
#ifndef QUENTA_UTIL_SYSERROR_H
#define QUENTA_UTIL_SYSERROR_H

#include <string>

/** "<system text> (<errnum>)", or "Unknown error (<errnum>)" when the system has no text for it. */
std::string SysErrorText(int errnum);

/** The same text for a socket error code; sockets report plain errno values here. */
std::string NetworkErrorText(int code);

#endif // QUENTA_UTIL_SYSERROR_H
