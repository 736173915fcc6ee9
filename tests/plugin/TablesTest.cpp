// The copy of the browser table and the plug-in table fill, called directly.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFX.h"

#include <cstddef>
#include <cstring>

namespace {

// Reads one entry as a plain pointer, so a single loop can compare entries whose function types
// differ. The copy by memcpy avoids naming the member; the offset must be that of a pointer-sized
// entry.
void* EntryAt(const NPNetscapeFuncs& table, size_t offset)
{
    void* entry;
    memcpy(&entry, reinterpret_cast<const char*>(&table) + offset, sizeof entry);
    return entry;
}

// A browser table whose every entry holds a distinct non-null marker.
NPNetscapeFuncs MarkedBrowserTable(uint16_t version)
{
    NPNetscapeFuncs table;
    table.size = sizeof table;
    table.version = version;
    // Filling starts at geturl, past size and version, and advances one pointer at a time. The
    // marker is 0x10000 plus the offset, so an entry at offset 16 holds 0x10010: no two entries
    // match and none is null. The markers are for comparison only and must not be called.
    for (size_t offset = offsetof(NPNetscapeFuncs, geturl); offset < sizeof table;
         offset += sizeof(void*)) {
        void* marker = reinterpret_cast<void*>(0x10000 + offset);
        memcpy(reinterpret_cast<char*>(&table) + offset, &marker, sizeof marker);
    }
    return table;
}

struct EntryCase {
    const char* name;
    size_t offset;
    // True expects the browser's own pointer in the plug-in's copy; false expects null there,
    // although the browser offers an entry.
    bool copied;
};

// One argument supplies both the printed label and the member for offsetof, so a failure message
// cannot name a different entry than the one compared.
#define ENTRY(name, copied) {#name, offsetof(NPNetscapeFuncs, name), copied}
const EntryCase kEntries[] = {
    ENTRY(geturl, true),          ENTRY(posturl, true),
    ENTRY(requestread, true),     ENTRY(newstream, true),
    ENTRY(write, true),           ENTRY(destroystream, true),
    ENTRY(status, true),          ENTRY(uagent, true),
    ENTRY(memalloc, true),        ENTRY(memfree, true),
    ENTRY(memflush, true),        ENTRY(reloadplugins, true),
    ENTRY(getJavaEnv, false),     ENTRY(getJavaPeer, false),
    ENTRY(geturlnotify, true),    ENTRY(posturlnotify, false),
    ENTRY(getvalue, true),        ENTRY(setvalue, true),
    ENTRY(invalidaterect, false), ENTRY(invalidateregion, false),
    ENTRY(forceredraw, false),    ENTRY(getstringidentifier, true),
    ENTRY(getstringidentifiers, false), ENTRY(getintidentifier, false),
    ENTRY(identifierisstring, false),   ENTRY(utf8fromidentifier, true),
    ENTRY(intfromidentifier, false),    ENTRY(createobject, true),
    ENTRY(retainobject, true),    ENTRY(releaseobject, true),
    ENTRY(invoke, true),          ENTRY(invokeDefault, true),
    ENTRY(evaluate, true),        ENTRY(getproperty, true),
    ENTRY(setproperty, true),     ENTRY(removeproperty, false),
    ENTRY(hasproperty, true),     ENTRY(hasmethod, false),
    ENTRY(releasevariantvalue, true), ENTRY(setexception, false),
};
#undef ENTRY

// gNetscapeFuncs is a global shared by the tests, so it is cleared on both sides of each one.
// Without that, a marker left by an earlier fill could pass for a copied entry, or spoil a check
// for null.
class TablesTest : public ::testing::Test {
protected:
    void SetUp() override { memset(&gNetscapeFuncs, 0, sizeof gNetscapeFuncs); }
    void TearDown() override { memset(&gNetscapeFuncs, 0, sizeof gNetscapeFuncs); }
    NPPluginFuncs plugin_{};
};

TEST_F(TablesTest, CopiesExactlyTheEntriesThePluginUses)
{
    NPNetscapeFuncs browser = MarkedBrowserTable(0x000e);
    ASSERT_EQ(FillFunctionTables(&browser, &plugin_), NPERR_NO_ERROR);
    EXPECT_EQ(gNetscapeFuncs.size, browser.size);
    EXPECT_EQ(gNetscapeFuncs.version, 0x000e);
    for (const EntryCase& entry : kEntries) {
        // A false row still has a marker in the browser's table, so null here shows that the entry
        // was left out, not that it was absent.
        void* expected = entry.copied ? EntryAt(browser, entry.offset) : nullptr;
        EXPECT_EQ(EntryAt(gNetscapeFuncs, entry.offset), expected) << entry.name;
    }
}

TEST_F(TablesTest, EntriesBeyondTheBrowsersSizeStayNull)
{
    NPNetscapeFuncs browser = MarkedBrowserTable(0x000e);
    // The declared size ends right after memfree, while the memory behind it still holds markers.
    // A fill that ignored the size would therefore copy a non-null value and fail the loop below.
    browser.size = offsetof(NPNetscapeFuncs, memfree) + sizeof(void*);
    ASSERT_EQ(FillFunctionTables(&browser, &plugin_), NPERR_NO_ERROR);
    EXPECT_EQ(EntryAt(gNetscapeFuncs, offsetof(NPNetscapeFuncs, memfree)),
              EntryAt(browser, offsetof(NPNetscapeFuncs, memfree)));
    for (const EntryCase& entry : kEntries) {
        if (entry.offset > offsetof(NPNetscapeFuncs, memfree)) {
            EXPECT_EQ(EntryAt(gNetscapeFuncs, entry.offset), nullptr) << entry.name;
        }
    }
    // The wrappers of missing entries answer failures instead of calling.
    EXPECT_EQ(NPN_MemFlush(10), 0u);
    EXPECT_EQ(NPN_GetValue(nullptr, NPNVxDisplay, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(NPN_CreateObject(nullptr, nullptr), nullptr);
}

TEST_F(TablesTest, RefusedTablesLeaveBothTablesUntouched)
{
    struct RefusalCase {
        uint16_t version;
        bool nullBrowser;
        bool nullPlugin;
        NPError expected;
    };
    // The first two rows carry 1 in the high byte of the version. The low byte 9 of the second is
    // accepted elsewhere with a high byte of 0, so it is the high byte that gets these refused.
    // The last two rows have an accepted version and one null table each.
    const RefusalCase cases[] = {
        {0x0100, false, false, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {0x0109, false, false, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {0x000e, true, false, NPERR_INVALID_FUNCTABLE_ERROR},
        {0x000e, false, true, NPERR_INVALID_FUNCTABLE_ERROR},
    };
    // No row may fill the global table, so it must still equal the zeros from SetUp after each
    // refusal.
    const NPNetscapeFuncs zero{};
    for (const RefusalCase& c : cases) {
        NPNetscapeFuncs browser = MarkedBrowserTable(c.version);
        // A non-zero fill makes even a write of zeros or nulls visible when the table is compared
        // with its earlier bytes.
        memset(&plugin_, 0x5A, sizeof plugin_);
        NPPluginFuncs before = plugin_;
        EXPECT_EQ(FillFunctionTables(c.nullBrowser ? nullptr : &browser,
                                     c.nullPlugin ? nullptr : &plugin_),
                  c.expected);
        EXPECT_EQ(memcmp(&gNetscapeFuncs, &zero, sizeof zero), 0) << std::hex << c.version;
        EXPECT_EQ(memcmp(&plugin_, &before, sizeof before), 0) << std::hex << c.version;
    }
}

TEST_F(TablesTest, PluginTableOfThisBuild)
{
    // The browser announces version 9, lower than the 14 expected in the plug-in's table: the fill
    // accepts it and does not echo it back.
    NPNetscapeFuncs browser = MarkedBrowserTable(0x0009);
    // Two made-up values tell the treatments apart: javaClass must keep its 0x77, while event must
    // be overwritten with null.
    plugin_.javaClass = reinterpret_cast<JRIGlobalRef>(0x77);
    plugin_.event = reinterpret_cast<NPP_HandleEventProcPtr>(0x88);
    ASSERT_EQ(FillFunctionTables(&browser, &plugin_), NPERR_NO_ERROR);
    EXPECT_EQ(plugin_.size, sizeof(NPPluginFuncs));
    EXPECT_EQ(plugin_.version, 14);
    EXPECT_EQ(plugin_.event, nullptr);
    EXPECT_EQ(plugin_.javaClass, reinterpret_cast<JRIGlobalRef>(0x77));
    EXPECT_EQ(plugin_.getvalue, &NPP_GetValue);
    EXPECT_EQ(plugin_.setvalue, &NPP_SetValue);
    EXPECT_NE(plugin_.newp, nullptr);
    EXPECT_NE(plugin_.destroy, nullptr);
    EXPECT_NE(plugin_.setwindow, nullptr);
}

TEST_F(TablesTest, VersionReportsPluginAndBrowser)
{
    NPNetscapeFuncs browser = MarkedBrowserTable(0x0013);
    ASSERT_EQ(FillFunctionTables(&browser, &plugin_), NPERR_NO_ERROR);
    // Starting from -1, which no expected result equals, shows up an output that was never
    // written.
    int pluginMajor = -1, pluginMinor = -1, browserMajor = -1, browserMinor = -1;
    NPN_Version(&pluginMajor, &pluginMinor, &browserMajor, &browserMinor);
    EXPECT_EQ(pluginMajor, 0);
    EXPECT_EQ(pluginMinor, 11);
    EXPECT_EQ(browserMajor, 0);
    // The version word splits into bytes: 0x0013 gives major 0 and minor 0x13, that is 19.
    EXPECT_EQ(browserMinor, 0x13);
    EXPECT_EQ(plugin_.version, 14);  // the table's version is not what NPN_Version reports
}

}  // namespace
