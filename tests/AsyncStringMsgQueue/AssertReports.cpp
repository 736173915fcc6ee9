/*
 * Captures the debug trace in a temporary directory so that a test can read back which assertions
 * failed. Construction points the global trace handle at a new file and turns tracing on;
 * destruction undoes both. Each read consumes the lines added since the last one.
 */
#include "AssertReports.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "TC.h"

AssertReports::AssertReports()
{
    // A writable array, since mkdtemp replaces the X characters in place.
    char Template[] = "/tmp/asmq-test-XXXXXX";
    if (mkdtemp(Template) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_Dir = Template;
    m_Path = m_Dir + "/trace";
    gDbgFileHandle = UnixDebugOpenFile(m_Path.c_str());
    if (gDbgFileHandle == nullptr)
        throw std::runtime_error("cannot open the trace file");
    setenv("TAVODEBUG", "1", 1);
}

AssertReports::~AssertReports()
{
    unsetenv("TAVODEBUG");
    if (gDbgFileHandle != nullptr)
        std::fclose(gDbgFileHandle);
    gDbgFileHandle = nullptr;
    // The file goes first because rmdir removes only an empty directory.
    unlink(m_Path.c_str());
    rmdir(m_Dir.c_str());
}

std::vector<std::string> AssertReports::TakeLines()
{
    std::ifstream File(m_Path);
    std::stringstream Whole;
    Whole << File.rdbuf();
    std::string Text = Whole.str();
    std::vector<std::string> Lines;
    // The offset is capped at the text size because substr throws when it starts beyond the end.
    std::istringstream Fresh(Text.substr(m_Read < Text.size() ? m_Read : Text.size()));
    m_Read = Text.size();
    for (std::string Line; std::getline(Fresh, Line);)
        Lines.push_back(Line);
    return Lines;
}

std::vector<std::string> AssertReports::Take()
{
    static std::string const kStart = "mdEwhAssert : assertion \"";
    static std::string const kEnd = "\" failed: file ";
    std::vector<std::string> Conditions;
    for (auto const& Line : TakeLines()) {
        if (Line.compare(0, kStart.size(), kStart) != 0)
            continue;
        // A line starting mdEwhAssert : assertion "x > 0" failed: file yields x > 0.
        std::size_t End = Line.find(kEnd, kStart.size());
        if (End != std::string::npos)
            Conditions.push_back(Line.substr(kStart.size(), End - kStart.size()));
    }
    return Conditions;
}
