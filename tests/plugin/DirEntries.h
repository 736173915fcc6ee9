// The names in a directory, for tests that check what a run left there.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

// The entries of `dir` other than "." and ".."; none when it cannot be read.
inline std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}
