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
//   the global namespace is refused. A mutex left abandoned by a holder that crashed counts as taken. Any
//   user may open it, so an elevated program and one that is not lock the same mutex. Windows does not
//   tell a mutex's owner: the holder publishes its process id in shared memory named
//   "Drevik-<name>-holder" beside it, and a holder that has not yet or could not leaves it untold.
// - In one process, as across processes, a second lock of a device is Busy (a flock belongs to its open
//   file; the Windows side keeps a list, since a mutex would be taken again by the thread that owns it).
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

// The lock of a device that has no node to lock: on Windows the named mutex above. The native build has no
// kernel object namespace; there the dialog's code, which runs on the headless backend, takes the flock
// of the file "Drevik-<name>" in the folder NamedLockInstallFolder gave, and Failed until one is given.
LockAttempt LockNamedDevice(const std::string& name);

// A GPU's place on the PCI bus as NVAPI tells it (NvAPI_GPU_GetBusId, NvAPI_GPU_GetBusSlotId): no domain,
// and a slot that is NVAPI's bus slot ID, not necessarily the PCI device number.
struct GpuPciPlace {
    unsigned bus = 0;
    unsigned slot = 0;
};

// "01:00": bus and slot, two lower-case hex digits each (more where a value needs them).
std::string GpuPciText(const GpuPciPlace& place);
// Reads "BB:SS" (one or two hex digits each); false for anything else.
bool ParseGpuPci(const std::string& text, GpuPciPlace& place);

// The name of a GPU's lock, the same in every Drevik program: "GPU-PCI-01-00", keyed on the card's PCI bus
// and slot, so that two programs to which NVAPI enumerates the GPUs in different orders still lock one
// card alike. Without a place (a driver that lacks or fails the calls), NvapiGpuLockName(gpuIndex).
std::string GpuLockName(const std::optional<GpuPciPlace>& place, unsigned gpuIndex);

// The name of NVAPI's n-th GPU: "NVAPI-GPU-0". Two programs name one card alike only as long as NVAPI
// enumerates the GPUs to both in the same order, which nothing promises: only the fallback of GpuLockName.
std::string NvapiGpuLockName(unsigned gpuIndex);

#ifndef _WIN32
LockAttempt LockDeviceNode(const std::string& nodePath);
// Where named locks live in the native build; empty: nowhere (LockNamedDevice fails). The folder must
// exist; a lock's file is made in it when first taken.
void NamedLockInstallFolder(const std::string& folder);
#endif
