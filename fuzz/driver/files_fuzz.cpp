// Fuzzes the file loaders of the cables: the parameter store and the tools' WAV reader.
#include <cstdint>
#include <string>
#include <vector>

#include "memfile.h"
#include "portcls/registry_store.h"
#include "wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemFile file(data, size);
    if (!file.ok()) return 0;
    if (portcls::registry::Load(file.path())) portcls::registry::Dump();
    (void)lwcable_tools::ReadWav(file.path());
    return 0;
}
