// X resources put into the display's database, as the plug-in reads them.
#include "HostFixture.h"

#include <X11/StringDefs.h>

namespace {

// An application resource of the main shell, read as a plug-in reads its own.
std::string applicationResource(Widget shell, const char* name) {
  char* value = nullptr;
  XtResource resource = {const_cast<char*>(name), const_cast<char*>(name), XtRString,
                         sizeof(char*), 0, XtRImmediate, nullptr};
  XtGetApplicationResources(shell, &value, &resource, 1, nullptr, 0);
  return value ? value : "(none)";
}

}  // namespace

TEST_F(BareHostTest, ResourcesReachTheApplicationResourcesOfTheDisplay) {
  host->putResource("*tavoTestOne", "/opt/viewer");
  host->putResourceLine("tavohost.tavoTestTwo: default,private");
  EXPECT_EQ(applicationResource(host->shell(), "tavoTestOne"), "/opt/viewer");
  EXPECT_EQ(applicationResource(host->shell(), "tavoTestTwo"), "default,private");
  EXPECT_EQ(applicationResource(host->shell(), "tavoTestThree"), "(none)");
}

TEST_F(BareHostTest, TheDisplayDatabaseIsTheOneXlibGives) {
  EXPECT_EQ(XrmGetDatabase(host->display()), XtScreenDatabase(XtScreen(host->shell())));
}
