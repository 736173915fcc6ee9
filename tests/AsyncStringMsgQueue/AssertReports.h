// Captures the queue's assertion reports: while alive, the debug trace is on
// and goes to a file in a private temporary folder.
#pragma once

#include <string>
#include <vector>

class AssertReports {
public:
    AssertReports();
    ~AssertReports();
    AssertReports(AssertReports const&) = delete;
    AssertReports& operator=(AssertReports const&) = delete;

    // Trace lines written since the last take.
    std::vector<std::string> TakeLines();
    // The condition texts of the reports written since the last take.
    std::vector<std::string> Take();

private:
    std::string m_Dir;
    std::string m_Path;
    std::size_t m_Read = 0;
};
