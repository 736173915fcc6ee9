// The module as a browser finds it: loaded with dlopen, reached only
// through its four exported entry points. These tests need no X display:
// the browser table they hand in gives no display.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "npfunctions.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ReadTrace opens this path, so it must stay equal to the one the module writes to.
const char kDebugFile[] = "/tmp/npduromessages";

// What dlopen and dlsym gave for the module. SetUp fills it, and a test body runs only when all
// four entry points were found.
struct Module {
    void* handle = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_GetValueFunc getValue = nullptr;
    NP_GetMIMEDescriptionFunc getMIMEDescription = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
};

// A browser table whose getvalue gives no display, so that start-up stops
// before anything needs X.
NPError NoDisplayGetValue(NPP, NPNVariable, void*)
{
    // The output value is not written, so the caller has only the error code to go by.
    return NPERR_GENERIC_ERROR;
}

// The high byte of version is the major number and the low byte the minor one, so 0x000e is 0.14.
// Apart from getvalue, the function pointers stay null, so a test must not drive the module far
// enough to call another browser function.
NPNetscapeFuncs BrowserTable(uint16_t version)
{
    NPNetscapeFuncs table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.version = version;
    table.getvalue = NoDisplayGetValue;
    return table;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the module's functions at load time, so a missing one fails here with
        // a dlerror text and not later in the middle of a test. RTLD_LOCAL keeps the module's
        // symbols from serving other libraries.
        module_.handle = dlopen(kPluginModulePath, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_.handle, nullptr) << dlerror();
        module_.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(module_.handle, "NP_Initialize"));
        module_.getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(module_.handle, "NP_GetValue"));
        module_.getMIMEDescription =
            reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(module_.handle, "NP_GetMIMEDescription"));
        module_.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(module_.handle, "NP_Shutdown"));
        ASSERT_TRUE(module_.initialize && module_.getValue && module_.getMIMEDescription &&
                    module_.shutdown);
        // The pattern makes untouched fields recognisable: a null pointer found later was written
        // by the module, and a refused call must leave these bytes as they are.
        memset(&pluginTable_, 0xA5, sizeof pluginTable_);
    }

    // Asks NP_GetValue for a text without a plug-in instance. The caller owns the returned memory
    // and releases it with free, so the text is copied first. A null result becomes "(null)",
    // because a std::string cannot be built from a null pointer.
    std::string GetString(NPPVariable variable)
    {
        char* text = nullptr;
        EXPECT_EQ(module_.getValue(nullptr, variable, &text), NPERR_NO_ERROR);
        std::string copy = text ? text : "(null)";
        free(text);
        return copy;
    }

    Module module_;
    NPPluginFuncs pluginTable_;
};

TEST_F(ModuleTest, ExportsOnlyTheFourEntryPoints)
{
    // A sample of internal names, not a full list of symbols. dlsym on a handle also searches the
    // libraries the module depends on, so null means that none of them offers the name either.
    const char* hidden[] = {"NPP_New", "NPP_Initialize", "NPN_MemAlloc", "gNetscapeFuncs",
                            "PDFXInit", "TCInit", "shimClose", "UnixDebugWriteToFile"};
    for (const char* name : hidden)
        EXPECT_EQ(dlsym(module_.handle, name), nullptr) << name;
}

TEST_F(ModuleTest, NameAndDescriptionBeforeInitialize)
{
    // NP_Initialize has not been called here, so these texts must not depend on the browser table
    // or on start-up.
    EXPECT_EQ(GetString(NPPVpluginNameString), "Vantrel Pellix 7.0");
    EXPECT_EQ(GetString(NPPVpluginDescriptionString),
              "The Vantrel Pellix plugin is used to enable viewing of PDF and FDF files from "
              "within the browser.");
}

TEST_F(ModuleTest, EachNameRequestGetsItsOwnCopy)
{
    char* first = nullptr;
    char* second = nullptr;
    ASSERT_EQ(module_.getValue(nullptr, NPPVpluginNameString, &first), NPERR_NO_ERROR);
    // The first text is still allocated during the second request, so the allocator cannot hand
    // out the same address again. Different addresses therefore prove two separate allocations,
    // each needing its own free.
    ASSERT_EQ(module_.getValue(nullptr, NPPVpluginNameString, &second), NPERR_NO_ERROR);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, second);
    free(first);
    free(second);
}

TEST_F(ModuleTest, OtherVariablesLeaveTheValueAlone)
{
    // Variable 15 (the page object) has tests of its own with the host.
    void* value = reinterpret_cast<void*>(0x1234);
    // The marker is only compared, never dereferenced. An unhandled variable still reports
    // success, so a caller cannot tell from the result that nothing was stored.
    EXPECT_EQ(module_.getValue(nullptr, NPPVpluginWindowBool, &value), NPERR_NO_ERROR);
    EXPECT_EQ(value, reinterpret_cast<void*>(0x1234));
}

TEST_F(ModuleTest, MIMEDescriptionIsOneConstantString)
{
    // Equal addresses show that the string is not allocated per call. Unlike the name texts it
    // must not be freed. Its entries have the form type:extension:description, separated by
    // semicolons.
    const char* first = module_.getMIMEDescription();
    EXPECT_EQ(first, module_.getMIMEDescription());
    EXPECT_STREQ(first,
                 "application/pdf:pdf:Portable Document Format;"
                 "application/vnd.fdf:fdf:Tavolin Forms Data Format;"
                 "application/vnd.vantrel.xfdf:xfdf:XML Version of Tavolin Forms Data Format;"
                 "application/vnd.vantrel.xdp+xml:xdp:Tavolin XML Data Package;"
                 "application/vnd.vantrel.xfd+xml:xfd:Vantrel Quennet99 Data File");
}

TEST_F(ModuleTest, NullTablesAreRefused)
{
    NPNetscapeFuncs browser = BrowserTable(0x000e);
    // The whole table is compared afterwards, so even one field written before the refusal would
    // show.
    NPPluginFuncs before = pluginTable_;
    EXPECT_EQ(module_.initialize(nullptr, &pluginTable_), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(module_.initialize(&browser, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(memcmp(&before, &pluginTable_, sizeof before), 0);
}

TEST_F(ModuleTest, BrowserMajorVersionOtherThanZeroIsRefused)
{
    // The versions are 1.0, 1.9, 1.255 and 2.0. Minor 9 is accepted with major 0 in the start-up
    // test, so it is the major number alone that refuses 0x0109. The check has to come before the
    // plug-in table is filled.
    for (uint16_t version : {0x0100, 0x0109, 0x01ff, 0x0200}) {
        NPNetscapeFuncs browser = BrowserTable(version);
        NPPluginFuncs before = pluginTable_;
        EXPECT_EQ(module_.initialize(&browser, &pluginTable_), NPERR_INCOMPATIBLE_VERSION_ERROR)
            << std::hex << version;
        EXPECT_EQ(memcmp(&before, &pluginTable_, sizeof before), 0) << std::hex << version;
    }
}

TEST_F(ModuleTest, TablesAreFilledEvenWhenStartUpFails)
{
    NPNetscapeFuncs browser = BrowserTable(0x0009);  // major 0, minor 9
    // Saved because javaClass is the field the module is expected to leave alone. It still holds
    // the fill pattern from SetUp.
    JRIGlobalRef javaClass = pluginTable_.javaClass;
    // No display from the browser: start-up stops with 4 after filling the tables.
    EXPECT_EQ(module_.initialize(&browser, &pluginTable_), NPERR_MODULE_LOAD_FAILED_ERROR);
    EXPECT_EQ(pluginTable_.size, sizeof(NPPluginFuncs));
    // The plug-in reports its own version: 14, although this browser said 9.
    EXPECT_EQ(pluginTable_.version, 14);
    EXPECT_NE(pluginTable_.newp, nullptr);
    EXPECT_NE(pluginTable_.destroy, nullptr);
    EXPECT_NE(pluginTable_.setwindow, nullptr);
    EXPECT_NE(pluginTable_.getvalue, nullptr);
    EXPECT_NE(pluginTable_.setvalue, nullptr);
    // Null here was written on purpose, over the fill pattern.
    EXPECT_EQ(pluginTable_.event, nullptr);
    EXPECT_EQ(pluginTable_.javaClass, javaClass);

    // The installed getvalue is the one NP_GetValue reaches.
    char* name = nullptr;
    EXPECT_EQ(pluginTable_.getvalue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "Vantrel Pellix 7.0");
    free(name);
    void* ignored = nullptr;
    EXPECT_EQ(pluginTable_.setvalue(nullptr, NPNVxDisplay, &ignored), NPERR_NO_ERROR);

    // Shutdown has to succeed even after a start-up that failed.
    EXPECT_EQ(module_.shutdown(), NPERR_NO_ERROR);
}

// The fixed trace file is shared by every test that turns tracing on
// (RESOURCE_LOCK npduromessages).
class DebugTraceTest : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        // Removes a trace left by an earlier run, which would upset both the exact text comparison
        // and the check that no file exists. A file that is not there is no problem, as the result
        // is ignored.
        unlink(kDebugFile);
    }
    void TearDown() override
    {
        // The environment belongs to the process, so the variable would otherwise stay set for a
        // test that runs after this one.
        unsetenv("TAVODEBUG");
        unlink(kDebugFile);
    }

    static std::string ReadTrace()
    {
        FILE* file = fopen(kDebugFile, "r");
        // The marker tells a file that was not created from one that is empty.
        if (!file)
            return "(missing)";
        std::string text;
        char buffer[512];
        size_t n;
        // Only the n bytes just read are appended, so a trace longer than the buffer or with a
        // short last block comes out whole.
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        fclose(file);
        return text;
    }
};

TEST_F(DebugTraceTest, EmptyTavodebugOpensTheTrace)
{
    // The variable only has to exist; its value may be empty. The result of initialize is not
    // checked, since this browser table makes start-up fail, yet the call is traced all the same.
    setenv("TAVODEBUG", "", 1);
    NPNetscapeFuncs browser = BrowserTable(0x000e);
    module_.initialize(&browser, &pluginTable_);
    module_.shutdown();
    EXPECT_EQ(ReadTrace(), "\n\n\nNPP_Initialize : called\nNPP_Shutdown : called\n\n\n\n");
}

TEST_F(DebugTraceTest, UnsetTavodebugCreatesNoFile)
{
    // Whoever runs the tests may have the variable set, so it is removed explicitly.
    unsetenv("TAVODEBUG");
    NPNetscapeFuncs browser = BrowserTable(0x000e);
    module_.initialize(&browser, &pluginTable_);
    module_.shutdown();
    struct stat st;
    EXPECT_NE(stat(kDebugFile, &st), 0);
}

}  // namespace
