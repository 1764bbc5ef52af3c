// The daemon's init object: it names the program and hands out the node's
// interfaces over its context.
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <node/context.h>

namespace {

class QuentadInit : public interfaces::Init
{
public:
    explicit QuentadInit(node::NodeContext& node) : m_node{node}
    {
        InitContext(m_node);
        m_node.init = this;
    }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override { return interfaces::MakeMining(m_node, /*wait_loaded=*/true); }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }
    const char* exeName() override { return "quentad"; }

private:
    node::NodeContext& m_node;
};

} // namespace

namespace interfaces {

std::unique_ptr<Init> MakeNodeInit(node::NodeContext& node, int, char*[], int&)
{
    return std::make_unique<QuentadInit>(node);
}

} // namespace interfaces
