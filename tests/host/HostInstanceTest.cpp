// Instances: NPP_New arguments, saved data, memory, values, navigations and status.
#include <cstdlib>

#include "HostFixture.h"

#include <X11/StringDefs.h>

using tavohost::Instance;
using tavohost::InstanceOptions;
using tavohost::Navigation;

namespace {

// Creates plug-in instances through the HostTest fixture and compares two views of each: what the
// host reports through Instance, its navigation and status lists and its block counters, and what
// the plug-in noted in its TpInstance, found with recorded(). Attributes serve both as data to
// pass on and as orders to the test plug-in: "freesaved", "fail", "alert", "goto" and "status"
// each make it act while the instance is being created. That is why the tests can check the
// results right after embed(), without pumping events.
InstanceOptions withAttributes(std::vector<std::pair<std::string, std::string>> attributes) {
  InstanceOptions o;
  o.attributes = std::move(attributes);
  return o;
}

// Byte i holds the value i (modulo 256), so a test can tell from one byte that the data arrived in
// place. With pluginFrees the plug-in is told to free the buffer itself.
InstanceOptions withSavedData(std::size_t length, bool pluginFrees) {
  InstanceOptions o;
  o.hasSavedData = true;
  for (std::size_t i = 0; i < length; ++i) o.savedData.push_back(static_cast<unsigned char>(i));
  if (pluginFrees) o.attributes.emplace_back("freesaved", "");
  return o;
}

}  // namespace

TEST_F(HostTest, EmbedPassesTypeModeAndAttributesInOrder) {
  // The empty value checks that a pair without text keeps its place, so that names and values
  // still match by index.
  InstanceOptions o = withAttributes({{"src", "doc.pdf"}, {"page", "3"}, {"empty", ""}});
  o.mimeType = "application/vnd.fdf";
  Instance* inst = embed(o);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(inst->newResult(), NPERR_NO_ERROR);
  EXPECT_EQ(tp->mime, "application/vnd.fdf");
  EXPECT_EQ(tp->mode, NP_EMBED);
  EXPECT_EQ(tp->argn, (std::vector<std::string>{"src", "page", "empty"}));
  EXPECT_EQ(tp->argv, (std::vector<std::string>{"doc.pdf", "3", ""}));
  // No saved data was set in the options, which the plug-in records as -1 and not as a length of
  // zero.
  EXPECT_EQ(tp->savedLen, -1);
}

TEST_F(HostTest, FullPageInstanceFillsThePage) {
  InstanceOptions o = withAttributes({{"page", "2"}});
  o.mode = NP_FULL;
  Instance* inst = embed(o);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->mode, NP_FULL);
  EXPECT_EQ(tp->argn.size(), 1u);  // the host passes what it is given; the plug-in decides
  // XtVaGetValues writes through these pointers in the size of the resource, so they have to be
  // Dimension and not int.
  Dimension pageWidth = 0, pageHeight = 0;
  XtVaGetValues(host->page(), XtNwidth, &pageWidth, XtNheight, &pageHeight, nullptr);
  // Compared with the page widget's actual size, so the test does not depend on the default page
  // size.
  EXPECT_EQ(tp->window.width, pageWidth);
  EXPECT_EQ(tp->window.height, pageHeight);
  EXPECT_EQ(tp->window.x, 0);
  EXPECT_EQ(tp->window.y, 0);
}

TEST_F(HostTest, SavedDataReachesThePluginWhichMayFreeIt) {
  // The counters are compared with their values before the instance exists, since other blocks may
  // already be live.
  std::size_t before = tavohost::liveBlocks(), badBefore = tavohost::badFrees();
  Instance* inst = embed(withSavedData(76, true));
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->savedLen, 76);
  ASSERT_EQ(tp->savedBytes.size(), 76u);
  // The last of the 76 bytes, index 75, holds 75, so the copy is complete.
  EXPECT_EQ(static_cast<unsigned char>(tp->savedBytes[75]), 75);
  // The structure outlives its buffer: after the plug-in's free it has a null buffer and a length
  // of 0, so there is no buffer left to release with the instance.
  ASSERT_NE(inst->savedData(), nullptr);
  EXPECT_EQ(inst->savedData()->buf, nullptr);
  EXPECT_EQ(inst->savedData()->len, 0);
  EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  EXPECT_EQ(tavohost::liveBlocks(), before);
  EXPECT_EQ(tavohost::badFrees(), badBefore);
}

TEST_F(HostTest, SavedDataThePluginKeepsIsVisibleAndReclaimed) {
  std::size_t before = tavohost::liveBlocks();
  Instance* inst = embed(withSavedData(12, false));
  ASSERT_NE(inst->savedData(), nullptr);
  EXPECT_NE(inst->savedData()->buf, nullptr);
  EXPECT_EQ(inst->savedData()->len, 12);
  host->destroyInstance(inst);
  // The plug-in left the buffer alone, so the count only returns to its old value if the host
  // frees it on destroy.
  EXPECT_EQ(tavohost::liveBlocks(), before);
}

TEST_F(HostTest, AFailedNewKeepsTheInstanceWithoutAWindow) {
  Instance* inst = embed(withAttributes({{"fail", ""}}));
  // Even a failed NPP_New gives an Instance, which is how its result can be read.
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->newResult(), NPERR_GENERIC_ERROR);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->setWindowCalls, 0);
  // The failed instance still has to be destroyed by the caller, and the plug-in is told of it.
  EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  EXPECT_TRUE(tp->destroyed);
  EXPECT_TRUE(host->instances().empty());
}

TEST_F(HostTest, DestroyingAnUnknownInstanceIsRefused) {
  Instance* inst = embed();
  ASSERT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  // The pointer is stale by now, so the host has to refuse it without reading through it.
  EXPECT_EQ(host->destroyInstance(inst), NPERR_INVALID_INSTANCE_ERROR);
}

TEST_F(HostTest, InstanceCreationNeedsAnInitializedModule) {
  host->shutdown();
  // From here on `state` must not be used, because it points into the module. TearDown calls
  // unload() again, so a second call has to be harmless.
  host->unload();
  EXPECT_EQ(host->createInstance(), nullptr);
}

TEST_F(HostTest, MemoryBlocksAreCounted) {
  NPNetscapeFuncs& b = host->browserFuncs();
  std::size_t before = tavohost::liveBlocks(), badBefore = tavohost::badFrees();
  // A request for 0 bytes also gives a real block, which is counted and has to be freed, hence the
  // 3 below.
  void* blocks[3] = {b.memalloc(1), b.memalloc(0), b.memalloc(4096)};
  for (void* p : blocks) EXPECT_NE(p, nullptr);
  EXPECT_EQ(tavohost::liveBlocks(), before + 3);
  for (void* p : blocks) b.memfree(p);
  EXPECT_EQ(tavohost::liveBlocks(), before);
  // Freeing null is allowed and does not count as a bad free.
  b.memfree(nullptr);
  EXPECT_EQ(tavohost::badFrees(), badBefore);
}

TEST_F(HostTest, AFreeOfForeignMemoryIsCountedAndNotDone) {
  // Comes from malloc and not from memalloc, so the host has no record of it.
  void* foreign = std::malloc(8);
  std::size_t before = tavohost::liveBlocks(), badBefore = tavohost::badFrees();
  host->browserFuncs().memfree(foreign);
  EXPECT_EQ(tavohost::badFrees(), badBefore + 1);
  EXPECT_EQ(tavohost::liveBlocks(), before);
  std::free(foreign);  // still ours: the host left it alone
}

TEST_F(HostTest, UserAgentIsConfigurable) {
  // Set after the module was initialized but before embed(), so the plug-in's record shows the new
  // text only if it asks for it later than NPP_Initialize.
  host->setUserAgent("Mozilla/1.22 (compatible; MSIE 2.0; Mac_PowerPC)");
  TpInstance* tp = recorded(embed());
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->userAgent, "Mozilla/1.22 (compatible; MSIE 2.0; Mac_PowerPC)");
}

TEST_F(HostTest, GetValueGivesTheDisplayAndApplicationContext) {
  TpInstance* tp = recorded(embed());
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->npnDisplay, host->display());
  EXPECT_EQ(tp->npnAppContext, host->appContext());
  Display* display = nullptr;
  // The display belongs to the host as a whole, so it can be asked for without an instance.
  EXPECT_EQ(host->browserFuncs().getvalue(nullptr, NPNVxDisplay, &display), NPERR_NO_ERROR);
  EXPECT_EQ(display, host->display());
}

TEST_F(HostTest, GetValueRefusesWhatItDoesNotKnow) {
  void* value = nullptr;
  // An unsupported variable and a missing place for the answer give different errors.
  EXPECT_EQ(host->browserFuncs().getvalue(nullptr, static_cast<NPNVariable>(3), &value),
            NPERR_GENERIC_ERROR);
  EXPECT_EQ(host->browserFuncs().getvalue(nullptr, NPNVxDisplay, nullptr), NPERR_INVALID_PARAM);
}

TEST_F(HostTest, AScriptAlertIsRecordedAsANavigation) {
  std::vector<Navigation> seen;
  // Has to be set before embed(), because the plug-in navigates while it is being created.
  host->events().navigation = [&](const Navigation& n) { seen.push_back(n); };
  Instance* inst = embed(withAttributes({{"alert", "Could not launch"}}));
  ASSERT_EQ(host->navigations().size(), 1u);
  const Navigation& n = host->navigations()[0];
  EXPECT_EQ(n.instance, inst->id());
  EXPECT_EQ(n.target, "_current");
  EXPECT_TRUE(n.isScript);
  // The attribute "Could not launch" comes back in two forms: as the whole script, alert('Could
  // not launch'), and as the bare message taken out of its quotes.
  EXPECT_EQ(n.script, "alert('Could not launch')");
  EXPECT_TRUE(n.isAlert);
  EXPECT_EQ(n.alert, "Could not launch");
  EXPECT_EQ(n.result, NPERR_NO_ERROR);
  ASSERT_EQ(seen.size(), 1u);
  // The callback and the host's list report the same navigation.
  EXPECT_EQ(seen[0].url, n.url);
}

TEST_F(HostTest, AURLWithATargetIsRecordedAsItIs) {
  embed(withAttributes({{"goto", "http://localhost/next.html"}}));
  ASSERT_EQ(host->navigations().size(), 1u);
  const Navigation& n = host->navigations()[0];
  EXPECT_EQ(n.url, "http://localhost/next.html");
  // The attribute holds only the address; the plug-in adds the target.
  EXPECT_EQ(n.target, "_blank");
  EXPECT_FALSE(n.isScript);
  EXPECT_FALSE(n.isAlert);
}

TEST_F(HostTest, GetURLWithoutAnInstanceIsRefusedButRecorded) {
  EXPECT_EQ(host->browserFuncs().geturl(nullptr, "javascript:alert('x')", "_current"),
            NPERR_INVALID_INSTANCE_ERROR);
  ASSERT_EQ(host->navigations().size(), 1u);
  // An instance of 0 means that the request came without one. The entry keeps the error that the
  // caller got.
  EXPECT_EQ(host->navigations()[0].instance, 0);
  EXPECT_EQ(host->navigations()[0].result, NPERR_INVALID_INSTANCE_ERROR);
}

TEST_F(HostTest, StatusTextsAreRecordedPerInstance) {
  std::vector<std::string> seen;
  host->events().status = [&](const tavohost::StatusText& s) { seen.push_back(s.text); };
  // Two instances, so that the ids show which of them sent each text, while the callback sees both
  // in the order they were sent.
  Instance* first = embed(withAttributes({{"status", "Loading"}}));
  Instance* second = embed(withAttributes({{"status", "Done"}}));
  ASSERT_EQ(host->statuses().size(), 2u);
  EXPECT_EQ(host->statuses()[0].instance, first->id());
  EXPECT_EQ(host->statuses()[0].text, "Loading");
  EXPECT_EQ(host->statuses()[1].instance, second->id());
  EXPECT_EQ(seen, (std::vector<std::string>{"Loading", "Done"}));
}
