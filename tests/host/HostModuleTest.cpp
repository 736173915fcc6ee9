// Loading a module, the browser table, NP_Initialize and NP_Shutdown.
#include <dlfcn.h>

#include <cstring>

#include "HostFixture.h"

using tavohost::Host;
using tavohost::HostOptions;

namespace {

// The 40 entries of a browser table as plain pointers, in table order.
std::vector<void*> entriesOf(const NPNetscapeFuncs& table) {
  // The entries are function pointers of many types, so their bytes are copied instead of casting
  // each one. This relies on the 40 entries lying back to back from geturl on, each the size of a
  // void*.
  std::vector<void*> entries(40);
  const char* first = reinterpret_cast<const char*>(&table) + offsetof(NPNetscapeFuncs, geturl);
  std::memcpy(entries.data(), first, 40 * sizeof(void*));
  return entries;
}

class ModuleTest : public HostTest {
 protected:
  // The module is loaded but not initialized when a test starts, so each test can change the
  // tables or options first and make the initialize call itself.
  bool initializeInSetUp() override { return false; }
};

}  // namespace

TEST_F(BareHostTest, LoadReportsAMissingFile) {
  std::string error;
  EXPECT_FALSE(host->load("/nonexistent/plugin.so", &error));
  // The message has to name the path, so that a user with several plug-ins can tell which one
  // failed.
  EXPECT_NE(error.find("/nonexistent/plugin.so"), std::string::npos) << error;
  EXPECT_FALSE(host->loaded());
}

// The file exists here, but it lacks the entry points. The error must name NP_Initialize, and the
// host must end up as if no load had been tried: not loaded, and refusing initialize() with an
// error code.
TEST_F(BareHostTest, LoadRefusesAModuleWithoutEntryPoints) {
  std::string error;
  EXPECT_FALSE(host->load(NO_ENTRIES_PATH, &error));
  EXPECT_NE(error.find("NP_Initialize"), std::string::npos) << error;
  EXPECT_FALSE(host->loaded());
  EXPECT_EQ(host->initialize(), NPERR_INVALID_PLUGIN_ERROR);
}

TEST_F(BareHostTest, OnlyOneHostAtATime) {
  EXPECT_EQ(Host::current(), host.get());
  // The constructor has to throw before it takes over the current host. Otherwise current() would
  // be left pointing at an object that was never completed.
  EXPECT_THROW(Host second, std::logic_error);
  EXPECT_EQ(Host::current(), host.get());
}

// RTLD_DEFAULT searches the global symbol scope, which is also where a plug-in opened later looks
// for symbols it does not bring itself.
TEST_F(BareHostTest, MotifFocusFunctionsAreVisibleInTheProcess) {
  EXPECT_NE(dlsym(RTLD_DEFAULT, "XmGetFocusWidget"), nullptr);
  EXPECT_NE(dlsym(RTLD_DEFAULT, "XmProcessTraversal"), nullptr);
}

// The fixture has already loaded the module, so this load is the second. It must fail with a
// message and leave the first module in place.
TEST_F(ModuleTest, SecondLoadIsRefused) {
  std::string error;
  EXPECT_FALSE(host->load(TEST_PLUGIN_PATH, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(host->loaded());
}

TEST_F(ModuleTest, BrowserTableHasItsSizeAndEveryEntry) {
  ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
  const NPNetscapeFuncs& seen = state->browser;
  EXPECT_EQ(seen.size, sizeof(NPNetscapeFuncs));
  // The version packs the major number into the high byte and the minor into the low one, so 0.14
  // is 14 and 1.2 is 0x0102, or 258.
  EXPECT_EQ(seen.version, NP_VERSION_MAJOR << 8 | NP_VERSION_MINOR);
  std::vector<void*> entries = entriesOf(seen);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

TEST_F(ModuleTest, InitializeLetsTheModuleFillThePluginTable) {
  // The address of a local serves as a value that nothing else could produce. It goes into the
  // table before initialize(), so finding it there afterwards shows that the table was neither
  // cleared nor replaced on the way.
  int javaClassMark = 0;
  host->pluginFuncs().javaClass = &javaClassMark;
  ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
  EXPECT_TRUE(host->initialized());
  EXPECT_EQ(state->initializeCalls, 1);
  const NPPluginFuncs& filled = host->pluginFuncs();
  EXPECT_EQ(filled.size, sizeof(NPPluginFuncs));
  EXPECT_EQ(filled.version, 14);
  EXPECT_NE(filled.newp, nullptr);
  EXPECT_NE(filled.setwindow, nullptr);
  // The test module supplies no event function, so this entry has to stay null while the ones
  // around it are filled.
  EXPECT_EQ(filled.event, nullptr);
  EXPECT_EQ(filled.javaClass, &javaClassMark);
}

TEST_F(ModuleTest, ATestMayCallTheEntryPointsWithItsOwnTables) {
  // The host's table is copied, so the changed version reaches the module through this call only
  // and the host's own table keeps its value.
  NPNetscapeFuncs browser = host->browserFuncs();
  browser.version = 0x0109;
  NPPluginFuncs plugin{};
  ASSERT_EQ(host->module().initialize(&browser, &plugin), NPERR_NO_ERROR);
  EXPECT_EQ(state->browser.version, 0x0109);
  EXPECT_EQ(plugin.version, 14);
  EXPECT_NE(plugin.destroy, nullptr);
  // The test called the entry point directly instead of host->initialize(), so it also makes the
  // matching shutdown call directly.
  EXPECT_EQ(host->module().shutdown(), NPERR_NO_ERROR);
  EXPECT_EQ(state->shutdownCalls, 1);
}

// The instance argument is null because the name belongs to the module, not to an instance. Both
// answers must work without NP_Initialize, since a browser asks for them while it is still
// choosing plug-ins.
TEST_F(ModuleTest, NameAndMimeDescriptionAnswerBeforeInitialize) {
  const char* name = nullptr;
  ASSERT_NE(host->module().getValue, nullptr);
  EXPECT_EQ(host->module().getValue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, "Host Test Plug-in");
  EXPECT_STREQ(host->module().getMIMEDescription(), "application/x-tavohost-test:tht:Host test");
}

TEST_F(ModuleTest, ShutdownCallsTheModule) {
  ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
  EXPECT_EQ(host->shutdown(), NPERR_NO_ERROR);
  EXPECT_EQ(state->shutdownCalls, 1);
  EXPECT_FALSE(host->initialized());
}

// Destroying the host must call the module's shutdown without being asked. The count is read
// through a pointer into the module after the host is gone, so unmapping the module at that point
// would make this read crash.
TEST_F(ModuleTest, ClosingTheHostShutsTheModuleDownAndKeepsItMapped) {
  ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
  host.reset();
  EXPECT_EQ(state->shutdownCalls, 1);  // state lives in the module, still mapped
}

TEST_F(ModuleTest, UnloadForgetsTheModuleAndAllowsANewLoad) {
  ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
  host->unload();
  EXPECT_FALSE(host->loaded());
  EXPECT_FALSE(host->initialized());
  // The plug-in table must be emptied along with the module, or the host would keep function
  // pointers from a module it has given up.
  EXPECT_EQ(host->pluginFuncs().newp, nullptr);
  std::string error;
  EXPECT_TRUE(host->load(TEST_PLUGIN_PATH, &error)) << error;
}

struct VersionCase {
  unsigned char major, minor;
};

// The casts matter: a stream prints an unsigned char as a character, so 9 would come out as a tab
// in the test's name or message.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << int(c.major) << '.' << int(c.minor); }

class BrowserVersionTest : public HostTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  bool initializeInSetUp() override { return false; }
  // The version comes in through the options here, before the host is built.
  // CanBeSetBeforeInitialize then overrides it on the finished host.
  HostOptions hostOptions() override {
    HostOptions o;
    o.npMajor = GetParam().major;
    o.npMinor = GetParam().minor;
    return o;
  }
};

TEST_P(BrowserVersionTest, ReachesTheModule) {
  ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
  EXPECT_EQ(state->browser.version, GetParam().major << 8 | GetParam().minor);
}

TEST_P(BrowserVersionTest, CanBeSetBeforeInitialize) {
  // The numbers are swapped on purpose, so that the expected version differs from the one already
  // set by the options. For 1.2 the options give 0x0102 and this call must turn it into 0x0201. A
  // call without effect would therefore fail the test.
  host->setBrowserVersion(GetParam().minor, GetParam().major);
  ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
  EXPECT_EQ(state->browser.version, GetParam().minor << 8 | GetParam().major);
}

// Major and minor differ in each pair; with equal numbers the swap in CanBeSetBeforeInitialize
// would prove nothing. The pair 1.2 has both bytes set, so it also catches a mix-up of the two.
INSTANTIATE_TEST_SUITE_P(Versions, BrowserVersionTest,
                         ::testing::Values(VersionCase{0, 14}, VersionCase{0, 9},
                                           VersionCase{1, 2}, VersionCase{0, 11}));

// A display that is not there: after its retries the host gives up with an
// error and leaves nothing of its attempts allocated (as the sanitizer build
// checks at exit).
TEST(HostDisplayTest, AnUnreachableDisplayIsAnErrorAndLeavesNothing) {
  HostOptions options;
  options.displayName = ":65000";
  EXPECT_THROW(Host host(options), std::runtime_error);
}
