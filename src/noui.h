// The headless user interface of the daemon: handlers for the UI signal hub
// that print messages to the standard error stream and write them to the log,
// and answer every question with no.
//
// Thread-safety: the handlers run on whatever thread emits. The connect,
// reconnect and redirect functions replace process-wide connection slots
// without a lock: call them from the start-up thread only.
#ifndef QUENTA_NOUI_H
#define QUENTA_NOUI_H

#include <cstdint>
#include <string>

struct bilingual_str;

/** Prints "Error: ", "Warning: ", "Information: " or no prefix by the style, then the message, to standard error; logs the message unless the style has the secure bit. */
void noui_ThreadSafeMessageBox(const bilingual_str& message, uint32_t style);
/** Shows the non-interactive message as noui_ThreadSafeMessageBox does; answers no. */
bool noui_ThreadSafeQuestion(const bilingual_str& message, const std::string& noninteractive_message, uint32_t style);
/** Logs "init message: <message>". */
void noui_InitMessage(const std::string& message);

/** Connects the three handlers above to the hub, replacing what the slots held before. */
void noui_Connect();
/** Disconnects the handlers in the slots, then connects the ones above again. */
void noui_Reconnect();
/** Disconnects the handlers in the slots and connects handlers that only write to the log. */
void noui_RedirectToLog();

#endif // QUENTA_NOUI_H
