// The wallet's part of node start-up, reached through one process-wide
// object: it registers the wallet options, ties them to the node's options,
// and adds the wallet loader to the node context. A program built with the
// wallet links the wallet's implementation; one built without it links a
// stand-in that keeps the wallet option names accepted and does nothing else.
//
// Thread-safety: the object is stateless; its operations run once each, in
// declaration order, on the start-up thread.
#ifndef QUENTA_WALLETINITINTERFACE_H
#define QUENTA_WALLETINITINTERFACE_H

class ArgsManager;

namespace node {
struct NodeContext;
} // namespace node

class WalletInitInterface
{
public:
    /** Whether the program can load wallets at all. */
    virtual bool WalletSupported() const = 0;
    /** Registers the wallet's options; runs before any option is read. */
    virtual void RegisterWalletOptions(ArgsManager& args) const = 0;
    /** Checks and soft-sets the wallet's options on the process-wide registry; false after reporting the error. */
    [[nodiscard]] virtual bool ParameterInteraction() const = 0;
    /** Adds the wallet loader to the context, unless the wallet is disabled. */
    virtual void Construct(node::NodeContext& node) const = 0;

    virtual ~WalletInitInterface() = default;
};

/** The program's wallet part: the wallet's, or the stand-in of a program without one. */
extern const WalletInitInterface& g_wallet_init_interface;

#endif // QUENTA_WALLETINITINTERFACE_H
