// Generated voices and a slope-only tone model shared by the tone tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A voice: pulse train through two resonances, F0 moving linearly from
// f_start to f_end, with lead_s of low noise before and after.
std::vector<int16_t> Voice(double seconds, double f_start, double f_end, double lead_s = 0.1);
// Writes a 31-model tone model in dir whose tone 4 models expect the F0
// slope fall_slope and all others a level pitch; returns the binary's path.
std::string WriteModel(const std::string& dir, double fall_slope);
