// Private socket directories and their owner marker. Each directory a viewer
// makes holds the file "owner" with one line, "tavoshow <pid> <start time>
// <socket name>" (the start time as field 22 of /proc/<pid>/stat), so that a
// later start can tell the directory of a viewer that is gone (killed before
// it could clean up) from any other directory, whatever its name.
#pragma once
#include <string>

// Where private directories are made: $TMPDIR, else /tmp.
std::string SocketDirParent();
// Writes the marker naming this process into the fresh directory `dir`.
bool WriteOwnerMarker(const std::string& dir, const std::string& socketName, std::string& why);
// Removes the marker of `dir`, ahead of the directory itself.
void RemoveOwnerMarker(const std::string& dir);
// Removes the "tavoshow-" directories under `parent` that belong to this user,
// are private (0700) and hold a marker naming a process that is gone: the
// socket it names, the marker and the directory. Anything that cannot be
// verified so is left alone, and so is a directory holding anything else.
void RemoveStaleSocketDirs(const std::string& parent);
