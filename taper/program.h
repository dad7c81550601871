#pragma once

#include <string>
#include <vector>

namespace taper {

// The whole recording, from the split command line to the exit code.
int runRecorder(const std::vector<std::wstring>& argv);

}  // namespace taper
