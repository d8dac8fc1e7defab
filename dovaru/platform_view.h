// platform_view.h - the POSIX table's view slots (platform_view.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovaru {

uint8_t *PosixMapView(int fd, uint64_t offset, size_t length, bool writable);
void PosixUnmapView(uint8_t *view, size_t length);
bool PosixCopyFromView(void *buf, const uint8_t *from, size_t count);
bool PosixCopyToView(uint8_t *to, const void *buf, size_t count);

} // namespace dovaru
