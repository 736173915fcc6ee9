// The viewer's commands in the browser host: loads and status texts the
// browser is asked for, the status record of the download, and the open
// parameters and aux documents of a document URL served over HTTP.
#include "HostCommandsFixture.h"

#include "HostStreams.h"
#include "HttpServer.h"

namespace {

std::string Word(uint32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string HexOf(const std::string& bytes)
{
    return Hex(bytes.data(), bytes.size());
}

// ---- Loads and status texts ----

TEST_F(HostCommandsTest, CommandsAskTheBrowserForLoadsAndStatusTexts)
{
    tavohost::Instance* instance = Instance();
    ViewerCommand("opendoc t:http://h/page.html");
    ViewerCommand("opendocwithparams " +
                  HexOf(Word(8) + "http://a" + Word(6) + "_blank"));
    ViewerCommand("opendocwithparams " + HexOf(Word(5) + "http:" + Word(0)));
    // The s: form has to deliver the terminator as well, since the page is chosen by the word with
    // its NUL; the t: form spells its NUL out as %00.
    ViewerCommand("doabout s:Corvath");
    ViewerCommand("doabout !none");
    ViewerCommand("status t:Loading%20page%203%00");
    ViewerCommand("docDownloadComplete");
    EXPECT_EQ(Navigations(),
              (std::vector<std::string>{"http://h/page.html -> _current", "http://a -> _blank",
                                        "http: -> ",
                                        "http://localhost/tavolin/about-corvath.html -> _current",
                                        "http://localhost/tavolin/about-pellix.html -> _current"}));
    // Each load must be asked for in the name of the instance whose connection brought the
    // command.
    for (const tavohost::Navigation& navigation : host_->navigations())
        EXPECT_EQ(navigation.instance, instance->id());
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Loading page 3", "Done"}));
}

TEST_F(HostCommandsTest, ShortOpenDocWithParamsLoadsNothing)
{
    Instance();
    // Announces 10 bytes and brings 5; the next one has a whole URL but 2 of the 7 bytes announced
    // for its target.
    ViewerCommand("opendocwithparams " + HexOf(Word(10) + "http:"));
    ViewerCommand("opendocwithparams " + HexOf(Word(5) + "http:" + Word(7) + "_t"));
    EXPECT_TRUE(host_->navigations().empty());
}

// Addresses that would run script in the page are refused; all others load.
TEST_F(HostCommandsTest, ScriptAddressesFromTheViewerAreNotLoaded)
{
    Instance();
    // Covers letter case, blanks and control characters ahead of the scheme, and tabs or line
    // breaks inside it, which browsers drop when they read a URL: "java%09script:" is then
    // "javascript:".
    const char* const refused[] = {
        "javascript:alert(document.cookie)",
        "JavaScript:alert(1)",
        "%20%20javascript:alert(1)",
        "%09%0a%0d%01%1f%7f%20JAVASCRIPT:alert(1)",
        "vbscript:msgbox(1)",
        "VBScript:msgbox(1)",
        "%08vbscript:msgbox(1)",
        "java%09script:alert(1)",
        "vb%0ascr%0dipt:msgbox(1)",
    };
    for (const char* url : refused) {
        ViewerCommand(std::string("opendoc t:") + url);
        // The length has to be that of the decoded bytes: "%20%20javascript:alert(1)" is 25
        // characters here but 21 in the data.
        ViewerCommand("opendocwithparams " +
                      HexOf(Word(static_cast<uint32_t>(tavohost::percentDecode(url).size())) +
                            tavohost::percentDecode(url) + Word(4) + "_top"));
    }
    // The message is evaluated only when the check fails, so element 0 exists whenever it is read.
    EXPECT_TRUE(host_->navigations().empty()) << host_->navigations()[0].url;

    // Near misses that must load: the word in a path, a longer scheme, a blank inside the scheme
    // (kept, unlike a tab), no colon at all, and the word as a target, which is not taken for an
    // address.
    ViewerCommand("opendoc t:http://h/javascript:x");
    ViewerCommand("opendoc t:javascriptx:alert(1)");
    ViewerCommand("opendoc t:jav%20ascript:alert(1)");
    ViewerCommand("opendoc t:javascript");
    ViewerCommand("opendocwithparams " + HexOf(Word(11) + "about:blank" + Word(10) + "javascript"));
    EXPECT_EQ(Navigations(),
              (std::vector<std::string>{"http://h/javascript:x -> _current",
                                        "javascriptx:alert(1) -> _current",
                                        "jav ascript:alert(1) -> _current",
                                        "javascript -> _current",
                                        "about:blank -> javascript"}));
}

TEST_F(HostCommandsTest, OtherNamesDoNothing)
{
    Instance();
    ViewerCommand("opendocx t:http://h/");
    // Differs from the real command only in its capital letter.
    ViewerCommand("Status s:text");
    ViewerCommand("setfocus s:focus");
    EXPECT_TRUE(host_->navigations().empty());
    EXPECT_TRUE(Statuses().empty());
}

// ---- Documents over HTTP ----

class HostDocumentTest : public HostCommandsTest {
protected:
    void SetUp() override
    {
        HostCommandsTest::SetUp();
        if (HasFatalFailure())
            return;
        // Written before the server starts. The sizes, 262144 and 5000 bytes, let the log tell the
        // two documents apart.
        nginx_.WriteFile("doc.pdf", Document(256 << 10));
        nginx_.WriteFile("aux.pdf", Document(5000));
        ASSERT_TRUE(nginx_.Start()) << nginx_.Error();
    }

    static std::string Document(size_t size)
    {
        std::string bytes = "%PDF-1.4\n";
        // Each byte follows from its offset: the header fills 0 to 8, and offset 9 gets 'a' + 9, a
        // 'j'.
        while (bytes.size() < size)
            bytes += static_cast<char>('a' + bytes.size() % 26);
        return bytes;
    }

    tavohost::Streams& Streams() { return tavohost::streams(*host_); }

    // The first part type and name of each frame on the instance's connection.
    std::vector<std::string> Frames()
    {
        std::vector<std::string> frames;
        for (const std::string& line : Received(2)) {
            std::vector<LoggedPart> parts = PartsOf(line);
            if (parts.empty())
                continue;
            std::string frame = parts[0].type;
            // Going through c_str() ends the name at its NUL, so it compares equal to a plain
            // literal.
            if (frame == "CMD_")
                frame += " " + std::string(parts[0].bytes.c_str());
            frames.push_back(frame);
        }
        return frames;
    }

    NginxServer nginx_;
};

TEST_F(HostDocumentTest, OpenParametersReachTheViewerBeforeTheDocument)
{
    tavohost::Instance* instance = Instance();
    ASSERT_EQ(host_->openURL(*instance, nginx_.Url("doc.pdf") + "#page=3&zoom=200"),
              NPERR_NO_ERROR);
    // SOPN is the last of the six frames expected, so once it is logged the earlier ones can be
    // read.
    WaitLog("sopn 2 .*");
    std::vector<std::string> frames = Frames();
    // Fatal, because begin() + 6 below needs that many; more frames may follow while the document
    // loads.
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 6),
              (std::vector<std::string>{"NEW_", "OWIN", "CMD_ setAuxURL", "CMD_ ospage",
                                        "CMD_ oszoom", "SOPN"}));
}

TEST_F(HostDocumentTest, AuxDocumentIsFetchedAtDocReadyAndGoesToTheViewerAsAFile)
{
    tavohost::Instance* instance = Instance();
    const std::string aux = nginx_.Url("aux.pdf") + "?x=1&y=2";
    ASSERT_EQ(host_->openURL(*instance, nginx_.Url("doc.pdf") + "#aux=" + aux), NPERR_NO_ERROR);
    WaitLog("sopn 2 .*");
    // Waiting until the main document is through gives an early fetch of the aux document time to
    // appear in the access log.
    ASSERT_TRUE(PumpUntil([&] { return !Streams().busy(); }));
    for (const NginxServer::AccessEntry& entry : nginx_.AccessLog())
        EXPECT_EQ(entry.uri.find("aux.pdf"), std::string::npos) << "fetched before docready";

    ASSERT_EQ(Command("prc 2 docready"), "ok");
    const std::string line = WaitLog("file 2 1 kind=FOPN owner=aux .*");
    // The viewer is told the full address with its query, though the access log below lists the
    // path alone.
    EXPECT_NE(line.find(" url=" + aux + " size=5000 "), std::string::npos) << line;
    // One request for the document and one for the aux file, in that order; fatal since the second
    // is indexed next.
    ASSERT_EQ(nginx_.AccessLog().size(), 2u);
    EXPECT_EQ(nginx_.AccessLog()[1].uri, "/aux.pdf");
}

TEST_F(HostDocumentTest, StatusRecordOfACompleteLinearDownload)
{
    tavohost::Instance* instance = Instance();
    // The arguments are streaming and complete: before any document the record says 1 and 0, and
    // after a whole linear download 0 and 1.
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(1, 0));
    ASSERT_EQ(host_->openURL(*instance, nginx_.Url("doc.pdf")), NPERR_NO_ERROR);
    WaitLog("sopn 2 .*");
    ASSERT_TRUE(PumpUntil([&] { return !Streams().busy(); }));
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(0, 1));
}

TEST_F(HostDocumentTest, StatusRecordOfAnEmbeddedDocumentDeliveredAsAFile)
{
    // Here the embedded mode is what makes the document arrive as a file, which already counts as
    // complete.
    tavohost::Instance* instance = Instance(NP_EMBED);
    ASSERT_EQ(host_->openURL(*instance, nginx_.Url("doc.pdf")), NPERR_NO_ERROR);
    WaitLog("file 2 1 kind=FOPN owner=docstream .*");
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(0, 1));
    // Also once the browser's stream has ended.
    ASSERT_TRUE(PumpUntil([&] { return Streams().last()->destroyCalled; }));
    // Being delivered as a file is remembered apart from the stream, so the answer stays the same
    // without it.
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(0, 1));
}

}  // namespace
