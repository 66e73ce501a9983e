// One lock per controller, shared by every Drevik program on the machine (drevik, drevik-cli.exe,
// Drevik.exe), so that two programs never drive one controller at the same time: their frames would
// interleave on the bus, and the flash could end up half of each image.
//
// Contract
// - A lock is never waited for. Taken: it is held until the DeviceLock is destroyed (or the process ends,
//   however it ends). Busy: another holder has it; `holderPid` is that holder's process id where the
//   platform tells it. Failed: the lock could not even be tried; `message` says why.
// - Linux, LockDeviceNode(path): flock(LOCK_EX | LOCK_NB) on a descriptor of the device node itself (the
//   i2c-dev node, the hidraw node, the simulated card's flash file), so the lock follows the device, not a
//   number that names it today. The holder is looked up in /proc/locks.
// - Windows, LockNamedDevice(name): the named mutex "Global\Drevik-<name>", or "Local\Drevik-<name>" where
//   the global namespace is refused. A mutex left abandoned by a holder that crashed counts as taken.
// Thread rules: a lock is released on the thread that took it (a Windows mutex belongs to its thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DeviceLock {
  public:
    virtual ~DeviceLock() = default;
};

enum class LockState { Taken, Busy, Failed };

struct LockAttempt {
    LockState state = LockState::Failed;
    std::unique_ptr<DeviceLock> lock;        // Taken only
    std::optional<std::uint64_t> holderPid;  // Busy, where the platform tells it
    std::string message;                     // Busy and Failed: for people
};

#ifdef _WIN32
LockAttempt LockNamedDevice(const std::string& name);
// The name of NVAPI's n-th GPU, the same in every Drevik program: "NVAPI-GPU-0".
std::string NvapiGpuLockName(unsigned gpuIndex);
#else
LockAttempt LockDeviceNode(const std::string& nodePath);
#endif
