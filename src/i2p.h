// I2P connectivity through a SAM bridge.
//
// Stand-in until the I2P session lands: the session type exists so that
// peers and the connection manager can own one; nothing creates it yet.
//
// Thread-safety: none needed; the stand-in holds no state.
#ifndef QUENTA_I2P_H
#define QUENTA_I2P_H

namespace i2p::sam {

/** A SAM session through which I2P connections are made and accepted. */
class Session
{
};

} // namespace i2p::sam

#endif // QUENTA_I2P_H
