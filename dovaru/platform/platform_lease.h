// platform_lease.h - the POSIX lease slots of the platform table (see
// PlatformOps::LeaseTake in platform.h).
#pragma once

namespace dovaru {

int PosixLeaseTake(int fd);
int PosixLeaseHeld(int fd);
int PosixLeaseRelease(int fd);

} // namespace dovaru
