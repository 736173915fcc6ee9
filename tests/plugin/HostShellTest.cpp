// The application shell the plug-in makes at each start goes at its
// shutdown, however often the browser loads it. The program's own
// XtAppCreateShell and XtDestroyWidget stand in front of the toolkit's (it
// exports them, so the module binds to them) and note the shells.
#include "PluginHostFixture.h"

#include <dlfcn.h>

#include <set>

namespace {

bool gNoting = false;
std::set<Widget> gMade;       // shells made while noting
std::set<Widget> gDestroyed;  // those of them destroyed since

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" Widget XtAppCreateShell(const char* name, const char* klass, WidgetClass widgetClass,
                                   Display* display, ArgList args, Cardinal count)
{
    static auto next = Next<Widget (*)(const char*, const char*, WidgetClass, Display*, ArgList,
                                       Cardinal)>("XtAppCreateShell");
    Widget shell = next(name, klass, widgetClass, display, args, count);
    if (gNoting)
        gMade.insert(shell);
    return shell;
}

extern "C" void XtDestroyWidget(Widget widget)
{
    static auto next = Next<void (*)(Widget)>("XtDestroyWidget");
    if (gMade.count(widget))
        gDestroyed.insert(widget);
    next(widget);
}

namespace {

using HostShellTest = PluginHostTest;

TEST_F(HostShellTest, EachLoadDestroysTheShellItMade)
{
    for (int load = 0; load < 3; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        if (load > 0) {
            std::string error;
            ASSERT_TRUE(host_->load(kPluginModulePath, &error)) << error;
        }
        gMade.clear();
        gDestroyed.clear();
        gNoting = true;
        ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
        gNoting = false;
        ASSERT_EQ(gMade.size(), 1u) << "the start made its shell";
        tavohost::Instance* instance = NewInstance();
        ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
        WaitLog("recv [0-9]+ data 0 OWIN:.*", viewer_->LogCount());
        EXPECT_TRUE(gDestroyed.empty()) << "the shell lives while the plug-in runs";
        ASSERT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
        ASSERT_EQ(host_->shutdown(), NPERR_NO_ERROR);
        EXPECT_EQ(gDestroyed, gMade);
        // The last load stays, as in a browser: the viewer's persist record,
        // which outlives every load, stays reachable from it.
        if (load < 2)
            host_->unload();
    }
}

}  // namespace
