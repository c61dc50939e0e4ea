// Small helpers shared across the service: launching helper programs that die with the service,
// finding and killing processes by executable name, extracting ZIP archives safely, decoding
// base64 files into executables, the machine id, and two string and file helpers.
//
// Every function may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starts a helper program from its argument vector (argv[0] is the program, looked up on PATH when
// it has no '/'), never through a shell. The child is killed when the service ends, even when the
// service is killed. On failure writes "Failed to CreateProcess. Error: <errno>" to standard error.
// Returns true when the process was started. Does not wait for it.
bool ExecuteCMD_C(const std::vector<std::string>& argv);

// The same for a command line whose arguments are separated by blanks (no quoting rules: a
// program or argument containing a blank must use the vector form).
bool ExecuteCMD_C(std::string_view command_line);

// True when a process this service launched under the program name `name` runs, compared without
// regard to case. Processes of that name that anything else started are not looked at.
bool IsProcessRunning(std::string_view name);

// Kills (SIGKILL, with its process group) every process this service launched under the program
// name `name`, exactly, case included, and waits a few seconds at most until they have ended. A
// process of that name that anything else started is never signalled. True when at least one was
// killed.
bool KillProcessByName(std::string_view name);

// Extracts every entry of the ZIP archive `zip_path` below `dest_dir`, creating folders as needed.
// Entries with an absolute name, a ".." component, or a link leading outside `dest_dir` are
// skipped with one line on standard error. An archive that cannot be opened extracts nothing.
void unZip(const std::string& dest_dir, const std::string& zip_path);

// Decodes base64 text (rules of decode_base64). nullopt when the text is not valid base64.
std::optional<std::string> decode_base64(std::string_view text);

// Reads the text file `src`, decodes it as base64 and writes the bytes to `dest` (replaced,
// mode 0755). Returns -1 and writes nothing when the text is not valid base64, otherwise 0 (also
// when `dest` cannot be written). REQUIRES: `src` exists.
int convert_base64_to_exe(const std::string& src, const std::string& dest);

// The machine id (/etc/machine-id, then /var/lib/dbus/machine-id), or "unknown-linux".
std::string getUniqueID();

// Size in bytes of the file at `path`; 0 for a null path or a file that cannot be examined.
std::uint64_t getFileSize(const char* path);

// Copy of `s` without leading and trailing " \t\n\r\f\v".
std::string trim(std::string_view s);
