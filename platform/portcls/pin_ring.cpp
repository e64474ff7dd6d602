// Shared-memory rings of pin instances: memfd + mmap, and an eventfd for wake-ups.
#include "portcls/pin_ring.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace portcls {

namespace {
common::Error SysError(const char* what) {
    return {std::string(what) + ": " + std::strerror(errno)};
}
}  // namespace

common::Result<std::unique_ptr<SharedRing>> SharedRing::Create(uint32_t size, uint32_t block_align,
                                                               bool capture) {
    if (block_align == 0 || size < block_align) return common::Error{"ring size below one frame"};
    size -= size % block_align;
    std::unique_ptr<SharedRing> r(new SharedRing);
    r->memfd_ = memfd_create("lwcable-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (r->memfd_ < 0) {
        return SysError("memfd_create");
    }
    r->map_bytes_ = kRingDataOffset + size;
    if (ftruncate(r->memfd_, static_cast<off_t>(r->map_bytes_)) != 0) {
        return SysError("ftruncate");
    }
    // The client may not shrink the memory under the host's mappings.
    fcntl(r->memfd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* p = mmap(nullptr, r->map_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, r->memfd_, 0);
    if (p == MAP_FAILED) {
        return SysError("mmap");
    }
    r->header_ = new (p) RingHeader{};
    r->header_->magic = kRingMagic;
    r->header_->version = kRingVersion;
    r->header_->size = size;
    r->header_->block_align = block_align;
    r->header_->capture = capture ? 1 : 0;
    r->data_ = static_cast<uint8_t*>(p) + kRingDataOffset;
    r->size_ = size;
    r->eventfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->eventfd_ < 0) {
        return SysError("eventfd");
    }
    return r;
}

common::Result<std::unique_ptr<SharedRing>> SharedRing::Attach(int memfd, int eventfd) {
    std::unique_ptr<SharedRing> r(new SharedRing);
    r->memfd_ = memfd;
    r->eventfd_ = eventfd;
    struct stat st;
    if (fstat(memfd, &st) != 0 || st.st_size < static_cast<off_t>(kRingDataOffset)) {
        return common::Error{"ring memory is too small"};
    }
    r->map_bytes_ = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, r->map_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) {
        r->map_bytes_ = 0;
        return SysError("mmap");
    }
    r->header_ = static_cast<RingHeader*>(p);
    if (r->header_->magic != kRingMagic || r->header_->version != kRingVersion ||
        r->header_->block_align == 0 || r->header_->size > r->map_bytes_ - kRingDataOffset) {
        return common::Error{"ring header is not valid"};
    }
    r->size_ = r->header_->size;
    r->data_ = static_cast<uint8_t*>(p) + kRingDataOffset;
    return r;
}

SharedRing::~SharedRing() {
    if (header_ && map_bytes_) munmap(header_, map_bytes_);
    if (memfd_ >= 0) close(memfd_);
    if (eventfd_ >= 0) close(eventfd_);
}

void SharedRing::Wake() const {
    uint64_t one = 1;
    // A full counter is already readable; nothing is lost.
    [[maybe_unused]] ssize_t n = write(eventfd_, &one, sizeof one);
}

}  // namespace portcls
