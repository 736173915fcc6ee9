// The message table and the error lines, on a real application shell.
// The texts are cached for the life of the process (each test runs in a
// process of its own).
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "FakeBrowser.h"
#include "NS_PDFX.h"
#include "XtSession.h"

#include <string>

namespace {

// Each test gets a shell published through the global resWidget, the root of the names that
// PutResource sets: "tavotest.tavoString.done" starts with the shell's name.
class MessagesTest : public XtSession {
protected:
    void SetUp() override
    {
        XtSession::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked before a shell is made.
        if (HasFatalFailure())
            return;
        resWidget = MakeShell("tavotest");
    }
    void TearDown() override
    {
        // The global is cleared before the session that the shell belongs to is taken down.
        resWidget = nullptr;
        XtSession::TearDown();
    }

    static std::string Text(int id, int size = 256)
    {
        char buffer[256];
        // The filler has no NUL in it, so the end of the returned text must come from mdGetString.
        // The size passed must not exceed 256.
        memset(buffer, 'x', sizeof buffer);
        mdGetString(id, buffer, size);
        return buffer;
    }

    static std::string ErrorLine(uint32_t code)
    {
        ::testing::internal::CaptureStderr();
        ReportError(code);
        return ::testing::internal::GetCapturedStderr();
    }

    FakeBrowser browser_;
};

TEST_F(MessagesTest, BuiltInTexts)
{
    // The position in the array is the message id, so the order matters: "Done" is the twelfth
    // text and has id 11.
    const char* expected[kMessageCount] = {
        " ",
        "ENU",
        "This operation cannot be completed until you close a modal dialog (e.g. the Open File "
        "dialog) in Tavolin.",
        "http://localhost/tavolin/about-pellix.html",
        "http://localhost/tavolin/about-corvath.html",
        "Could not launch Tavolin.",
        "Could not find Tavolin External Window Handler Plugin.",
        "Tavolin plug-in.",
        "An internal error has occurred.",
        "Can not print - press the reload button.",
        "This operation is not allowed",
        "Done",
        "Operation failed.",
        "Target document not disclosed.",
        "Target document refused disclosure.",
        "Access denied.",
    };
    for (int id = 0; id < kMessageCount; ++id)
        EXPECT_EQ(Text(id), expected[id]) << id;
}

TEST_F(MessagesTest, IdsOutsideTheTable)
{
    // The sixteen texts have ids 0 to 15, so 16 is the first id past the end.
    for (int id : {16, -1, 1000})
        EXPECT_EQ(Text(id), "Bad string id.") << id;
}

TEST_F(MessagesTest, SizeCutsTheCopy)
{
    // The size counts the NUL: 5 holds all of "Done" but only "Can " of the longer text, and 1
    // leaves room for the NUL alone. The fallback text is cut the same way.
    EXPECT_EQ(Text(kMsgDone, 5), "Done");
    EXPECT_EQ(Text(kMsgCannotPrint, 5), "Can ");
    EXPECT_EQ(Text(kMsgCannotPrint, 1), "");
    EXPECT_EQ(Text(16, 4), "Bad");
}

TEST_F(MessagesTest, ResourceReplacesTheText)
{
    // Both resources must be set before the first lookup, because the texts are cached from then
    // on.
    PutResource("tavotest.tavoString.shimError", "Site title");
    PutResource("tavotest.tavoString.not_allowed_error", "Refused here");
    EXPECT_EQ(Text(kMsgShimError), "Site title");
    EXPECT_EQ(ErrorLine(10), "Site title Refused here\n");
}

TEST_F(MessagesTest, ResourceChangedAfterTheFirstLookupIsNotSeen)
{
    // This lookup fills the cache, so the resource set next comes too late.
    EXPECT_EQ(Text(kMsgDone), "Done");
    PutResource("tavotest.tavoString.done", "Finished");
    EXPECT_EQ(Text(kMsgDone), "Done");
}

TEST_F(MessagesTest, ReportErrorMapsCodesToMessages)
{
    struct Case {
        uint32_t code;
        const char* line;
    };
    // Three codes have a message of their own. The others, 0 included, fall back to the internal
    // error text.
    const Case cases[] = {
        {0x400F0003, "Tavolin plug-in. Could not launch Tavolin.\n"},
        {0x400F0004, "Tavolin plug-in. Could not find Tavolin External Window Handler Plugin.\n"},
        {10, "Tavolin plug-in. This operation is not allowed\n"},
        {2, "Tavolin plug-in. An internal error has occurred.\n"},
        {0x400F0001, "Tavolin plug-in. An internal error has occurred.\n"},
        {0, "Tavolin plug-in. An internal error has occurred.\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorLine(c.code), c.line) << std::hex << c.code;
}

TEST_F(MessagesTest, MessageBoxWritesTitleThenMessage)
{
    ::testing::internal::CaptureStderr();
    MessageBox(nullptr, "the message", "the title", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the title the message\n");
}

TEST_F(MessagesTest, DefaultErrorFileIsAnAlertInTheCurrentTarget)
{
    EXPECT_EQ(ShowDefaultErrorFile(nullptr), NPERR_NO_ERROR);
    // This has to be fatal, since the next check indexes the list.
    ASSERT_EQ(browser_.urls.size(), 1u);
    EXPECT_EQ(browser_.urls[0],
              "javascript:alert('Could not launch Vantrel Pellix 7.0. Please make sure it exists "
              "in PATH variable in the environment. If the problem persists, please reinstall "
              "the application.') -> _current");
}

}  // namespace
