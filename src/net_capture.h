// Capture of peer-to-peer messages to disk, for debugging (-capturemessages).
//
// Each message is appended as one record to a per-peer file below the network
// data directory: message_capture/<address_port>/msgs_sent.dat or
// msgs_recv.dat, where every ":" of the peer's "address:port" text becomes
// "_". A record is the capture time (64-bit little-endian microseconds of
// the node clock, mock time included), the message type padded with NULs to
// 12 bytes, the payload length (32-bit little-endian) and the payload. Every
// capture opens, appends to and closes its file, and nothing limits how much
// disk the files take: the option is for debugging only.
//
// Thread-safety: `CaptureMessage` may be called from any thread; appends are
// serialized so records never interleave. `MessageCaptureHook` is replaced
// only before any network thread starts.
#ifndef QUENTA_NET_CAPTURE_H
#define QUENTA_NET_CAPTURE_H

#include <protocol.h>
#include <util/fs.h>

#include <functional>
#include <span>
#include <string>

/** Where and how one message is captured: (peer, message type, payload, incoming). */
using CaptureMessageFn = std::function<void(const CAddress&, const std::string&, std::span<const unsigned char>, bool)>;

/** The capture writer in use; WriteCapturedMessage unless a test replaces it. */
extern CaptureMessageFn MessageCaptureHook;

/**
 * Appends the record to the peer's file below the network data directory.
 * Throws std::ios_base::failure (or fs::filesystem_error) when the directory,
 * the file or the write fails.
 */
void WriteCapturedMessage(const CAddress& address, const std::string& msg_type, std::span<const unsigned char> data,
                          bool is_incoming);

/** The same below `dir` instead of the network data directory. */
void WriteCapturedMessageTo(const fs::path& dir, const CAddress& address, const std::string& msg_type,
                            std::span<const unsigned char> data, bool is_incoming);

/**
 * Runs MessageCaptureHook. A failure must not cost the connection: it is
 * logged (rate-limited) and the caller goes on.
 */
void CaptureMessage(const CAddress& address, const std::string& msg_type, std::span<const unsigned char> data, bool is_incoming);

#endif // QUENTA_NET_CAPTURE_H
