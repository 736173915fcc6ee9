// Decision functions of start-up and window embedding.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFX.h"

#include <cstring>

namespace {

struct ColormapCase {
    const char* installColormap;
    const char* vendor;
    bool wanted;
};

TEST(WantsPrivateColormap, ResourceOrServerVendorDecides)
{
    const char* sgi = "Silicon Graphics";
    const char* xorg = "The X.Org Foundation";
    // Values such as "YES" and "t" win over the vendor, and so do "no" and "false". "maybe" also
    // means no, even on the SGI server. The vendor decides only for "gu", "GUESS", an empty value
    // or none, and its name must match in full: neither a longer nor a shorter one counts.
    const ColormapCase cases[] = {
        {"YES", xorg, true},     {"t", xorg, true},       {"yesno", xorg, true},
        {"True", xorg, true},    {"no", sgi, false},      {"false", sgi, false},
        {"maybe", sgi, false},   {"gu", sgi, true},       {"gu", xorg, false},
        {"GUESS", sgi, true},    {"", sgi, true},         {"", xorg, false},
        {nullptr, sgi, true},    {nullptr, xorg, false},  {nullptr, "Silicon Graphics Inc", false},
        {nullptr, "Silicon", false},
    };
    for (const ColormapCase& c : cases)
        EXPECT_EQ(WantsPrivateColormap(c.installColormap, c.vendor), c.wanted)
            << (c.installColormap ? c.installColormap : "(null)") << " / " << c.vendor;
}

uint32_t WordAt(const unsigned char* record, unsigned offset)
{
    // Copied out because a byte array need not be aligned for a 32-bit read.
    uint32_t word;
    memcpy(&word, record + offset, sizeof word);
    return word;
}

TEST(PlatformEvent, ConfigureNotifyInThirtyTwoBitWords)
{
    unsigned char record[kPlatformEventSize];
    // Filled with non-zero bytes so that a word the builder leaves unwritten is noticed.
    memset(record, 0xEE, sizeof record);
    BuildPlatformEvent(record, 0x1a00007, -12, 345);
    EXPECT_EQ(sizeof record, 96u);
    EXPECT_EQ(WordAt(record, 0), 22u);  // ConfigureNotify
    EXPECT_EQ(WordAt(record, 4), 0u);   // serial
    EXPECT_EQ(WordAt(record, 8), 1u);   // send_event
    EXPECT_EQ(WordAt(record, 12), 0u);  // display
    EXPECT_EQ(WordAt(record, 16), 0x1a00007u);
    EXPECT_EQ(WordAt(record, 20), 0x1a00007u);
    EXPECT_EQ(static_cast<int32_t>(WordAt(record, 24)), -12);
    EXPECT_EQ(static_cast<int32_t>(WordAt(record, 28)), 345);
    // The first 8 of the 24 words are set above; the other 16 must be zeroed, not left as filler.
    for (unsigned offset = 32; offset < sizeof record; offset += 4)
        EXPECT_EQ(WordAt(record, offset), 0u) << offset;
}

}  // namespace

namespace {

TEST(MotifFocus, AbsentFromAProcessWithoutMotif)
{
    // The lookup reports missing functions as null pointers instead of failing, so a caller has to
    // test them before use.
    MotifFocusFunctions functions = LookupMotifFocus();
    EXPECT_EQ(functions.getFocusWidget, nullptr);
    EXPECT_EQ(functions.processTraversal, nullptr);
}

}  // namespace
