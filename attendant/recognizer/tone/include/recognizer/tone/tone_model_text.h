// Text form of the tone model, compiled to the binary file by tonewrite.
#pragma once

#include <string>

// Parses the text at text_path and writes the binary model to bin_path.
// Returns an empty string on success, else the reason.
std::string CompileToneModel(const std::string& text_path, const std::string& bin_path);
