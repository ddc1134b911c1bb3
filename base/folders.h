#pragma once
// Where the client keeps its files. Nothing is cached: each call builds the path afresh from the
// environment, so tests can move every folder by setting ProgramData.
#include "base/error.h"
#include "base/fs.h"

[[nodiscard]] Path data_dir();
[[nodiscard]] Path log_dir();
[[nodiscard]] Path geo_dir();
[[nodiscard]] Result<Path> program_dir();

// Creates the data, log and geo folders, hides the data folder and seeds missing geo files from the
// program folder. Runs at every start of the client.
[[nodiscard]] Result<> ensure_data_folders();

inline constexpr const char* kGeoFiles[] = {"geoip.dat", "geosite.dat"};
