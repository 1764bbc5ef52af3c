// The daemon's init object: it names the program and hands out the echo
// interface; the node's other interfaces arrive with their implementations.
#include <init.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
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
