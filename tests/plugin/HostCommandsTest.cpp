// The viewer's commands in the browser host: loads and status texts the
// browser is asked for, the keyboard focus moved between Motif widgets, the
// status record of each download state, and the open parameters and aux
// documents of a document URL served over HTTP.
#include "PluginHostFixture.h"

#include "HostStreams.h"
#include "HttpServer.h"

#include <Xm/TextF.h>
#include <Xm/Xm.h>

namespace {

class HostCommandsTest : public PluginHostTest {
protected:
    void SetUp() override
    {
        PluginHostTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    }

    tavohost::Instance* Instance(uint16 mode = NP_FULL)
    {
        tavohost::InstanceOptions options;
        options.mode = mode;
        tavohost::Instance* instance = NewInstance(options);
        EXPECT_EQ(instance->newResult(), NPERR_NO_ERROR);
        WaitLog("recv 2 data 0 OWIN:.*");
        return instance;
    }

    std::string Command(const std::string& line)
    {
        return viewer_->Command(line, StandinViewer::kTimeoutMs, Pump());
    }

    // A "PRC " to the instance, followed by a status text that marks when
    // everything before it has been handled.
    void ViewerCommand(const std::string& args)
    {
        const size_t marks = host_->statuses().size();
        ASSERT_EQ(Command("prc 2 " + args), "ok");
        ASSERT_EQ(Command("prc 2 status s:mark"), "ok");
        ASSERT_TRUE(PumpUntil([&] {
            for (size_t i = marks; i < host_->statuses().size(); ++i) {
                if (host_->statuses()[i].text == "mark")
                    return true;
            }
            return false;
        })) << args;
    }

    // The status texts other than the marks.
    std::vector<std::string> Statuses()
    {
        std::vector<std::string> texts;
        for (const tavohost::StatusText& status : host_->statuses()) {
            if (status.text != "mark")
                texts.push_back(status.text);
        }
        return texts;
    }

    std::vector<std::string> Navigations()
    {
        std::vector<std::string> loads;
        for (const tavohost::Navigation& navigation : host_->navigations())
            loads.push_back(navigation.url + " -> " + navigation.target);
        return loads;
    }

    std::string StatusAnswer(int streaming, int complete)
    {
        return "ok size=16 streaming=" + std::to_string(streaming) +
               " version=0x00010005 complete=" + std::to_string(complete) + " pad=0,0";
    }
};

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
    ViewerCommand("doabout s:Corvath");
    ViewerCommand("doabout !none");
    ViewerCommand("status t:Loading%20page%203%00");
    ViewerCommand("docDownloadComplete");
    EXPECT_EQ(Navigations(),
              (std::vector<std::string>{"http://h/page.html -> _current", "http://a -> _blank",
                                        "http: -> ",
                                        "http://localhost/tavolin/about-corvath.html -> _current",
                                        "http://localhost/tavolin/about-pellix.html -> _current"}));
    for (const tavohost::Navigation& navigation : host_->navigations())
        EXPECT_EQ(navigation.instance, instance->id());
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Loading page 3", "Done"}));
}

TEST_F(HostCommandsTest, ShortOpenDocWithParamsLoadsNothing)
{
    Instance();
    ViewerCommand("opendocwithparams " + HexOf(Word(10) + "http:"));
    ViewerCommand("opendocwithparams " + HexOf(Word(5) + "http:" + Word(7) + "_t"));
    EXPECT_TRUE(host_->navigations().empty());
}

TEST_F(HostCommandsTest, OtherNamesDoNothing)
{
    Instance();
    ViewerCommand("opendocx t:http://h/");
    ViewerCommand("Status s:text");
    ViewerCommand("setfocus s:focus");
    EXPECT_TRUE(host_->navigations().empty());
    EXPECT_TRUE(Statuses().empty());
}

// ---- Keyboard focus ----

class HostFocusTest : public HostCommandsTest {
protected:
    void SetUp() override
    {
        HostCommandsTest::SetUp();
        if (HasFatalFailure())
            return;
        instance_ = Instance(NP_EMBED);
        text_ = XtVaCreateManagedWidget("entry", xmTextFieldWidgetClass, host_->page(), XmNx, 0,
                                        XmNy, 400, nullptr);
        host_->sync();
        ASSERT_TRUE(XmProcessTraversal(text_, XmTRAVERSE_CURRENT));
        ASSERT_EQ(XmGetFocusWidget(host_->shell()), text_);
    }

    Widget Focus() { return XmGetFocusWidget(host_->shell()); }

    tavohost::Instance* instance_ = nullptr;
    Widget text_ = nullptr;
};

TEST_F(HostFocusTest, FocusGoesToThePluginAndBack)
{
    ViewerCommand("setfocus s:focusin");
    EXPECT_EQ(Focus(), instance_->widget());
    ViewerCommand("setfocus s:focusout");
    EXPECT_EQ(Focus(), text_);
}

TEST_F(HostFocusTest, FocusOutBeforeAnyFocusInDoesNothing)
{
    ViewerCommand("setfocus s:focusout");
    EXPECT_EQ(Focus(), text_);
}

// The widget remembered at "focusin" is gone: "focusout" has nowhere to go.
TEST_F(HostFocusTest, FocusOutAfterTheRememberedWidgetWentDoesNothing)
{
    ViewerCommand("setfocus s:focusin");
    ASSERT_EQ(Focus(), instance_->widget());
    XtDestroyWidget(text_);
    text_ = nullptr;
    host_->sync();
    ViewerCommand("setfocus s:focusout");
    EXPECT_EQ(Focus(), instance_->widget());
}

// ---- Documents over HTTP ----

class HostDocumentTest : public HostCommandsTest {
protected:
    void SetUp() override
    {
        HostCommandsTest::SetUp();
        if (HasFatalFailure())
            return;
        nginx_.WriteFile("doc.pdf", Document(256 << 10));
        nginx_.WriteFile("aux.pdf", Document(5000));
        ASSERT_TRUE(nginx_.Start()) << nginx_.Error();
    }

    static std::string Document(size_t size)
    {
        std::string bytes = "%PDF-1.4\n";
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
    WaitLog("sopn 2 .*");
    std::vector<std::string> frames = Frames();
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
    ASSERT_TRUE(PumpUntil([&] { return !Streams().busy(); }));
    for (const NginxServer::AccessEntry& entry : nginx_.AccessLog())
        EXPECT_EQ(entry.uri.find("aux.pdf"), std::string::npos) << "fetched before docready";

    ASSERT_EQ(Command("prc 2 docready"), "ok");
    const std::string line = WaitLog("file 2 1 kind=FOPN owner=aux .*");
    EXPECT_NE(line.find(" url=" + aux + " size=5000 "), std::string::npos) << line;
    ASSERT_EQ(nginx_.AccessLog().size(), 2u);
    EXPECT_EQ(nginx_.AccessLog()[1].uri, "/aux.pdf");
}

TEST_F(HostDocumentTest, StatusRecordOfACompleteLinearDownload)
{
    tavohost::Instance* instance = Instance();
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(1, 0));
    ASSERT_EQ(host_->openURL(*instance, nginx_.Url("doc.pdf")), NPERR_NO_ERROR);
    WaitLog("sopn 2 .*");
    ASSERT_TRUE(PumpUntil([&] { return !Streams().busy(); }));
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(0, 1));
}

TEST_F(HostDocumentTest, StatusRecordOfAnEmbeddedDocumentDeliveredAsAFile)
{
    tavohost::Instance* instance = Instance(NP_EMBED);
    ASSERT_EQ(host_->openURL(*instance, nginx_.Url("doc.pdf")), NPERR_NO_ERROR);
    WaitLog("file 2 1 kind=FOPN owner=docstream .*");
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(0, 1));
    // Also once the browser's stream has ended.
    ASSERT_TRUE(PumpUntil([&] { return Streams().last()->destroyCalled; }));
    EXPECT_EQ(Command("gsti 2"), StatusAnswer(0, 1));
}

}  // namespace
