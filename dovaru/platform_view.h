// platform_view.h - the POSIX table's view slots (platform_view.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovaru {

const uint8_t *PosixMapView(int fd, uint64_t offset, size_t length);
void PosixUnmapView(const uint8_t *view, size_t length);
bool PosixCopyFromView(void *buf, const uint8_t *from, size_t count);

} // namespace dovaru
