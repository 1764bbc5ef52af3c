// Reporting an exception that is caught at the top of a thread or program.
// Thread-safe: it only formats and writes one report.
#ifndef QUENTA_UTIL_EXCEPTION_H
#define QUENTA_UTIL_EXCEPTION_H

#include <exception>
#include <string_view>

/**
 * Reports an exception and returns: the caller decides whether the process goes on.
 *
 * The report reads "EXCEPTION: <type>       \n<what()>       \n<program> in <context>       \n",
 * or "UNKNOWN EXCEPTION       \n<program> in <context>       \n" when `e` is null (an
 * exception of a type not derived from std::exception). The type name is demangled; the
 * program is the path of the running executable. It is logged at warning level and printed
 * to stderr, each time after a line of asterisks.
 */
void PrintExceptionContinue(const std::exception* e, std::string_view context);

#endif // QUENTA_UTIL_EXCEPTION_H
