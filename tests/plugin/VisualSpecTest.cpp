// The visual string (tavoExecVisualSpec) handed to the viewer, worked out by the resource
// default procedure on shells with their own resources.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "FakeBrowser.h"
#include "NS_PDFX.h"
#include "XtSession.h"

#include <X11/StringDefs.h>
#include <string>
#include <vector>

namespace {

class VisualSpecTest : public XtSession {
protected:
    std::string SpecOf(const char* shellName)
    {
        Widget shell = MakeShell(shellName);
        String spec = nullptr;
        XtResource resource = {const_cast<char*>("tavoExecVisualSpec"),
                               const_cast<char*>("tavoExecVisualSpec"), const_cast<char*>(XtRString),
                               sizeof(String), 0, const_cast<char*>(XtRCallProc),
                               reinterpret_cast<XtPointer>(GetVisualIDSpec)};
        XtGetApplicationResources(shell, &spec, &resource, 1, nullptr, 0);
        std::string text = spec ? spec : "(null)";
        // A ",private" text is a block of the browser's allocator, kept by
        // the plug-in for the life of the load; the test lets it go.
        if (text.size() > 8 && text.compare(text.size() - 8, 8, ",private") == 0)
            NPN_MemFree(spec);
        return text;
    }

    FakeBrowser browser_;
};

TEST_F(VisualSpecTest, ResourcesDecide)
{
    // Xvfb is not the vendor that wants a private colormap by default.
    ASSERT_STRNE(ServerVendor(display_), "Silicon Graphics");
    struct Case {
        const char* shell;
        std::vector<std::pair<std::string, std::string>> resources;
        const char* spec;
    };
    const Case cases[] = {
        {"plain", {}, "default"},
        {"yes", {{"yes.installColormap", "yes"}}, "default,private"},
        {"prefix", {{"prefix.installColormap", "T"}}, "default,private"},
        {"no", {{"no.installColormap", "no"}}, "default"},
        {"guess", {{"guess.installColormap", "gu"}}, "default"},
        {"visual", {{"visual.Navigator.visualID", "0x21"}}, "0x21"},
        {"both",
         {{"both.Navigator.visualID", "0x21"}, {"both.installColormap", "true"}},
         "0x21,private"},
        {"given", {{"given.tavoExecVisualSpec", "best"}, {"given.installColormap", "yes"}}, "best"},
    };
    for (const Case& c : cases) {
        for (const auto& resource : c.resources)
            PutResource(resource.first, resource.second);
        EXPECT_EQ(SpecOf(c.shell), c.spec) << c.shell;
    }
    EXPECT_EQ(browser_.liveBlocks, 0);
}

}  // namespace
