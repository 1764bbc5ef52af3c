// The PID file: the node's process id in decimal followed by a line feed,
// written at start-up (unless -nopid) and removed at shutdown.
//
// The file is opened without following a symbolic link at its path, so that a
// link planted there cannot make the node overwrite another file.
//
// Thread-safety: start-up and shutdown only, on the thread that runs them.
#ifndef QUENTA_INIT_PID_FILE_H
#define QUENTA_INIT_PID_FILE_H

#include <util/fs.h>

class ArgsManager;

/** Default name of the PID file, in the network data directory. */
inline constexpr char QUENTA_PID_FILENAME[]{"quentad.pid"};

/** -pid as a path (default QUENTA_PID_FILENAME), made absolute against the network data directory. */
fs::path PidFilePath(const ArgsManager& args);

/** Writes the PID file, replacing an existing one; does nothing with -nopid. False after reporting an error. */
[[nodiscard]] bool WritePidFile(const ArgsManager& args);

/** Removes the PID file if this process wrote it (once); a failure is only logged. */
void RemovePidFile(const ArgsManager& args);

#endif // QUENTA_INIT_PID_FILE_H
