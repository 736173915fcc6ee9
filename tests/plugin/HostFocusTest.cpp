// "setfocus" in the browser host: the keyboard focus moves between Motif
// widgets of the browser. The program exports its own XmProcessTraversal,
// which the plug-in finds in the process as it would the browser's; it
// records each call and hands it on to Motif.
#include "HostCommandsFixture.h"

#include <Xm/PushB.h>
#include <Xm/Xm.h>
#include <dlfcn.h>

#include <vector>

namespace {

std::vector<Widget> gTraversals;

}  // namespace

extern "C" Boolean XmProcessTraversal(Widget widget, XmTraversalDirection direction)
{
    using Traversal = Boolean (*)(Widget, XmTraversalDirection);
    static const auto motif = reinterpret_cast<Traversal>(dlsym(RTLD_NEXT, "XmProcessTraversal"));
    gTraversals.push_back(widget);
    return motif(widget, direction);
}

namespace {

class HostFocusTest : public HostCommandsTest {
protected:
    void SetUp() override
    {
        HostCommandsTest::SetUp();
        if (HasFatalFailure())
            return;
        instance_ = Instance(NP_EMBED);
        button_ = XtVaCreateManagedWidget("button", xmPushButtonWidgetClass, host_->page(), XmNx,
                                          0, XmNy, 400, nullptr);
        host_->sync();
        ASSERT_TRUE(XmProcessTraversal(button_, XmTRAVERSE_CURRENT));
        ASSERT_EQ(Focus(), button_);
        gTraversals.clear();
    }

    Widget Focus() { return XmGetFocusWidget(host_->shell()); }

    // The traversals asked for by one command.
    std::vector<Widget> Traversals(const std::string& command)
    {
        gTraversals.clear();
        ViewerCommand(command);
        return gTraversals;
    }

    tavohost::Instance* instance_ = nullptr;
    Widget button_ = nullptr;
};

TEST_F(HostFocusTest, FocusGoesToThePluginAndBack)
{
    Widget plugin = instance_->widget();
    EXPECT_EQ(Traversals("setfocus s:focusin"), (std::vector<Widget>{plugin, plugin}));
    EXPECT_EQ(Focus(), plugin);
    EXPECT_EQ(Traversals("setfocus s:focusout"), (std::vector<Widget>{button_, button_}));
    EXPECT_EQ(Focus(), button_);
}

TEST_F(HostFocusTest, FocusOutBeforeAnyFocusInDoesNothing)
{
    EXPECT_TRUE(Traversals("setfocus s:focusout").empty());
    EXPECT_EQ(Focus(), button_);
}

TEST_F(HostFocusTest, OtherDataMovesNothing)
{
    EXPECT_TRUE(Traversals("setfocus t:focusin").empty());  // no NUL: another word
    EXPECT_TRUE(Traversals("setfocus !none").empty());
    EXPECT_EQ(Focus(), button_);
}

// The widget remembered at "focusin" is gone: "focusout" has nowhere to go.
TEST_F(HostFocusTest, FocusOutAfterTheRememberedWidgetWentDoesNothing)
{
    ViewerCommand("setfocus s:focusin");
    ASSERT_EQ(Focus(), instance_->widget());
    XtDestroyWidget(button_);
    button_ = nullptr;
    host_->sync();
    EXPECT_TRUE(Traversals("setfocus s:focusout").empty());
    EXPECT_EQ(Focus(), instance_->widget());
}

// A later "focusin" remembers the widget that has the focus then.
TEST_F(HostFocusTest, EachFocusInRemembersTheFocusOfItsTime)
{
    Widget other = XtVaCreateManagedWidget("other", xmPushButtonWidgetClass, host_->page(),
                                           XmNx, 100, XmNy, 400, nullptr);
    host_->sync();
    ViewerCommand("setfocus s:focusin");
    ASSERT_TRUE(XmProcessTraversal(other, XmTRAVERSE_CURRENT));
    ViewerCommand("setfocus s:focusin");
    EXPECT_EQ(Traversals("setfocus s:focusout"), (std::vector<Widget>{other, other}));
    EXPECT_EQ(Focus(), other);
}

}  // namespace
