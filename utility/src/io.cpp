// Whole-file and whole-stream reading and writing.
#include "zul/io.h"

#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace zul {

string zul_io_readstream(std::istream& is) {
    if (is.fail()) throw std::runtime_error("Failed to open stream.");
    string data;
    char block[512];
    while (is) {
        is.read(block, sizeof block);
        data.append(block, static_cast<size_t>(is.gcount()));
    }
    return data;
}

string zul_io_readfile(const char* path) {
    const string name = path ? path : "";
    // The system opens a directory for reading too; its reads then fail, which
    // would pass for an empty file.
    std::error_code ec;
    std::ifstream is;
    if (!std::filesystem::is_directory(name, ec)) is.open(name, std::ios::in | std::ios::binary);
    if (!is.is_open()) throw std::runtime_error("Failed to open file: " + name);
    string data = zul_io_readstream(is);
    if (is.bad()) throw std::runtime_error("Failed to read file: " + name);
    return data;
}

void zul_io_writestream(const char* data, unsigned size, std::ostream& os) {
    if (os.fail()) throw std::runtime_error("Stream is not opened.");
    os.write(data, size);
    if (os.fail()) throw std::runtime_error("Failed to write stream.");
}

void zul_io_writestream(const string& data, std::ostream& os) {
    zul_io_writestream(data.data(), static_cast<unsigned>(data.size()), os);
}

void zul_io_writefile(const char* data, unsigned size, const char* path) {
    std::ofstream os(path ? path : "", std::ios::out | std::ios::binary | std::ios::trunc);
    if (!os.is_open()) throw std::runtime_error("Failed to open file.");
    os.write(data, size);
    // A full disk may show only when the buffered data is flushed.
    os.close();
    if (os.fail()) throw std::runtime_error(string("Failed to write file: ") + path);
}

void zul_io_writefile(const string& data, const char* path) {
    zul_io_writefile(data.data(), static_cast<unsigned>(data.size()), path);
}

}  // namespace zul
