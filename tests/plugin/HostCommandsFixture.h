// The instance and the viewer's commands to it, for tests in the browser host.
#pragma once

#include "PluginHostFixture.h"

#include <string>
#include <vector>

class HostCommandsTest : public PluginHostTest {
protected:
    void SetUp() override
    {
        // The base may fail fatally without stopping this function, so its result is checked
        // before the plug-in is initialised.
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
        // Waits until the viewer has logged the instance's OWIN message on connection 2, the
        // number that the tests' commands use.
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
        // Marks of earlier commands stay in the host's list, so only texts added after this point
        // count.
        const size_t marks = host_->statuses().size();
        ASSERT_EQ(Command("prc 2 " + args), "ok");
        // Commands are handled in the order sent, so once the mark arrives the command before it
        // is finished. This also works for commands with no visible effect, which could not be
        // waited for otherwise.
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
        // Leaves out the marks that ViewerCommand sends, so a test sees only the texts its own
        // commands caused. A test must not use "mark" as a text of its own.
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
        // The full answer to "gsti"; only these two fields vary between the tests.
        return "ok size=16 streaming=" + std::to_string(streaming) +
               " version=0x00010005 complete=" + std::to_string(complete) + " pad=0,0";
    }
};
