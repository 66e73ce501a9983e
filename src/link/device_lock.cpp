#include "link/device_lock.h"

std::string NvapiGpuLockName(unsigned gpuIndex) {
    return "NVAPI-GPU-" + std::to_string(gpuIndex);
}
